/*
 * Loads a whole regular file into memory. The buffer is sized from fstat's st_size, and the file
 * is read until that buffer is full, retrying reads cut by EINTR. A file that ends early is an
 * error, while bytes added after fstat are not read.
 */
#include "tag_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "descriptor.h"
#include "tool_error.h"

namespace {

std::string SystemReason() { return std::strerror(errno); }

}  // namespace

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  // Non-blocking, so that a FIFO cannot stall the open; it is refused below.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.Get() < 0) throw ToolError("cannot open " + path + ": " + SystemReason());
  struct stat status = {};
  if (::fstat(file.Get(), &status) != 0) throw ToolError("cannot examine " + path + ": " + SystemReason());
  if (!S_ISREG(status.st_mode)) throw ToolError(path + " is not a regular file");
  // A 4096-byte file gives a 4096-byte buffer, whether it fills in one read or several.
  std::vector<uint8_t> bytes(static_cast<size_t>(status.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(file.Get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ToolError("cannot read " + path + ": " + SystemReason());
    if (got == 0) throw ToolError("cannot read " + path + ": it shrank while being read");
    done += static_cast<size_t>(got);
  }
  return bytes;
}
