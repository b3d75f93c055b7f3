// Writes an unsigned 32-bit PE image of about SIZE bytes for the tests to sign.
#include <cstdio>
#include <cstdlib>

#include "test_image.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: write_test_image OUT SIZE\n", stderr);
    return 2;
  }
  if (!WriteBytes(argv[1], MakeLargeImage(std::strtoull(argv[2], nullptr, 10)))) {
    std::fprintf(stderr, "write_test_image: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
