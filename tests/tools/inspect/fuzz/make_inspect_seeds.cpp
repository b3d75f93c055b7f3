// Writes the seed corpus of fuzz_inspect into the directory given: a
// stub-like image (unsigned and, when openssl and osslsigncode are at hand,
// signed), its payload, its version block, and its signature.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "inspect_fixtures.h"
#include "test_image.h"

namespace fs = std::filesystem;

namespace {

bool WriteSeed(const fs::path& path, uint8_t selector, const Bytes& bytes) {
  Bytes seed{selector};
  seed.insert(seed.end(), bytes.begin(), bytes.end());
  return WriteBytes(path, seed);
}

// The image signed by osslsigncode, or empty when signing is not possible.
Bytes Signed(const fs::path& work, const Bytes& image) {
  const std::string d = work.string();
  if (!WriteBytes(work / "unsigned.exe", image)) return {};
  const std::string commands =
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + d + "/key.pem' -out '" + d +
      "/cert.pem' -days 30 -subj /CN=Seed -addext extendedKeyUsage=codeSigning && "
      "osslsigncode sign -certs '" + d + "/cert.pem' -key '" + d + "/key.pem' -h sha256 -in '" + d +
      "/unsigned.exe' -out '" + d + "/signed.exe'";
  if (std::system(("(" + commands + ") >/dev/null 2>&1").c_str()) != 0) return {};
  std::ifstream in(work / "signed.exe", std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_inspect_seeds DIR\n");
    return 2;
  }
  const fs::path dir = argv[1];
  fs::create_directories(dir / "work");
  const Bytes payload = SamplePayload();
  const Bytes image = StubLikeImage(payload);
  bool ok = WriteSeed(dir / "image", 0, image) && WriteSeed(dir / "payload", 1, payload) &&
            WriteSeed(dir / "version", 2, VersionInfoBlock(StubVersionStrings()));
  const Bytes signed_ = Signed(dir / "work", image);
  if (!signed_.empty()) {
    ok = ok && WriteSeed(dir / "signed-image", 0, signed_);
    const uint32_t table = SecurityOffset(signed_);
    Bytes signature(12, 0);
    signature.insert(signature.end(), signed_.begin() + table, signed_.begin() + table + SecuritySize(signed_));
    ok = ok && WriteSeed(dir / "signature", 3, signature);
  }
  fs::remove_all(dir / "work");
  return ok ? 0 : 1;
}
