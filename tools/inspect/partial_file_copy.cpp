/*
 * Gives callers a zero-filled anonymous mapping as long as the locked file; Load copies chosen
 * ranges of the file into it with pread, while Read and Reader read straight from the file without
 * touching the copy. The size is taken once, at construction, so a file that later becomes shorter
 * makes reads throw instead of returning short data.
 */
#include "partial_file_copy.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "tool_error.h"

namespace {

// What an empty file's copy points at.
uint8_t kNothing[1] = {0};

}  // namespace

// For an empty file there is no mapping: data_ points at kNothing so that Data() is never null,
// and mapped_ stays false so the destructor does not unmap.
PartialFileCopy::PartialFileCopy(const LockedFile& file) : file_(file), data_(kNothing) {
  size_ = static_cast<uint64_t>(file.Status().st_size);
  if (size_ == 0) return;
  // Anonymous memory: pages never loaded stay unbacked zeros, and nothing
  // another process does to the file can make a read of them fault.
  void* memory =
      ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
             -1, 0);
  if (memory == MAP_FAILED) throw ToolError("cannot read " + file.Path() + ": " + std::strerror(errno));
  data_ = static_cast<uint8_t*>(memory);
  mapped_ = true;
}

PartialFileCopy::~PartialFileCopy() {
  if (mapped_) ::munmap(data_, static_cast<size_t>(size_));
}

// An offset at or past the end does nothing, and the end is clamped: with size 100, Load(90, 50)
// copies 10 bytes. Because offset is below size_, capping length at size_ keeps offset + length
// from overflowing.
void PartialFileCopy::Load(uint64_t offset, uint64_t length) {
  if (offset >= size_) return;
  const uint64_t end = std::min(size_, offset + std::min(length, size_));
  Read(offset, data_ + offset, static_cast<size_t>(end - offset));
}

void PartialFileCopy::Read(uint64_t offset, uint8_t* out, size_t size) const {
  while (size != 0) {
    const ssize_t got = ::pread(file_.Get(), out, size, static_cast<off_t>(offset));
    // Interrupted reads are retried. A return of 0 means the file ended before `size` bytes were
    // read.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ToolError("cannot read " + file_.Path() + ": " + std::strerror(errno));
    if (got == 0) throw ToolError(file_.Path() + " shrank while being read (another program is writing it); try again");
    out += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
}

// The lambda captures this, so the reader must not be used after the copy is destroyed.
FileReader PartialFileCopy::Reader() const {
  return [this](uint64_t offset, uint8_t* out, size_t size) { Read(offset, out, size); };
}
