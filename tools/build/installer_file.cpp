/*
 * Holds an installer's payload in an unlinked temporary file and streams it, between the two
 * halves of the stub's rewritten image, into the checksum, the output file and the read-back
 * check. Append and CopyFrom grow the file and keep its size and CRC, and ReadAt and the piece
 * walkers read it back. FillInstallerChecksum must run before WriteInstaller, since it writes into
 * the image bytes that WriteInstaller and VerifyInstaller then stream in the same piece order.
 */
#include "installer_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "byte_order.h"
#include "descriptor.h"
#include "replace_file.h"
#include "resource_rewrite.h"
#include "tool_error.h"

namespace {

// The largest size Size() can report, as it returns uint32_t; every growth of size_ is checked
// against it, so size_ never exceeds it.
constexpr uint64_t kMaxPayload = std::numeric_limits<uint32_t>::max();

std::string SystemReason() { return std::strerror(errno); }

// A read-only private mapping of a whole file, unmapped on destruction.
class Mapping {
public:
  Mapping(int descriptor, size_t size) : size_(size) {
    // mmap refuses a length of zero, so an empty payload gets no mapping and Data() points at
    // empty_ instead.
    if (size == 0) return;
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (address == MAP_FAILED) throw ToolError("cannot map the payload's temporary file: " + SystemReason());
    address_ = static_cast<uint8_t*>(address);
  }
  ~Mapping() {
    if (address_ != nullptr) ::munmap(address_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  const uint8_t* Data() const { return address_ != nullptr ? address_ : &empty_; }
  // Drops the pages read so far from this process (they stay in the page
  // cache and come back from the file if read again).
  void DropReadPages() const {
    if (address_ != nullptr) ::madvise(address_, size_, MADV_DONTNEED);
  }

private:
  uint8_t* address_ = nullptr;
  size_t size_;
  // Gives Data() a byte to point at when nothing is mapped, so CheckPayload never receives a null
  // pointer.
  static constexpr uint8_t empty_ = 0;
};

}  // namespace

HeldPayload::HeldPayload(const std::string& directory) : directory_(directory) {
  std::string pattern = directory + "/.stubkit-payload.XXXXXX";
  // mkstemp rewrites the trailing XXXXXX in place, so the pattern must be a writable buffer; once
  // unlinked, only the descriptor keeps the file.
  descriptor_ = ::mkstemp(&pattern[0]);
  if (descriptor_ < 0)
    throw ToolError("cannot create a temporary file in '" + directory + "': " + SystemReason());
  ::unlink(pattern.c_str());
}

HeldPayload::~HeldPayload() { ::close(descriptor_); }

void HeldPayload::Append(const uint8_t* data, size_t size) {
  // size_ stays at most kMaxPayload, so the subtraction cannot wrap; with size_ at kMaxPayload -
  // 10, an append of 11 bytes throws before anything is written.
  if (size > kMaxPayload - size_)
    throw ToolError("the payload reaches 4 GiB, more than a resource holds. Leave out some files.");
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(descriptor_, data + done, size - done, static_cast<off_t>(size_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so it is reported as a full disk to give the message
      // a reason.
      if (n == 0) errno = ENOSPC;
      throw ToolError("cannot write a temporary file in '" + directory_ + "': " + SystemReason() +
                      ". Free some space there.");
    }
    done += static_cast<size_t>(n);
  }
  // The CRC and size_ move only after every byte is written, so after a throw they still describe
  // the earlier bytes, and the next Append writes over any partial bytes at size_.
  crc_.Update(data, size);
  size_ += size;
}

void HeldPayload::CopyFrom(const std::string& path, const std::string& label) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) throw ToolError("cannot read " + label + ": " + SystemReason());
  Descriptor file(descriptor);
  struct stat status;
  if (::fstat(file.Get(), &status) != 0) throw ToolError("cannot read " + label + ": " + SystemReason());
  if (!S_ISREG(status.st_mode)) throw ToolError(label + " is not a regular file");
  // Reads until end of file rather than trusting st_size, so the payload is whatever the reads
  // returned.
  std::vector<uint8_t> piece(1 << 20);
  for (;;) {
    const ssize_t n = ::read(file.Get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ToolError("cannot read " + label + ": " + SystemReason());
    if (n == 0) break;
    // Checked here as well as in Append so the message names the input file.
    if (static_cast<uint64_t>(n) > kMaxPayload - size_)
      throw ToolError(label + " holds 4 GiB or more, more than a resource holds");
    Append(piece.data(), static_cast<size_t>(n));
  }
}

size_t HeldPayload::ReadAt(uint64_t offset, uint8_t* data, size_t size) const {
  for (;;) {
    const ssize_t n = ::pread(descriptor_, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Inside the payload a zero or failed read is an error, with EIO standing in for a missing
    // errno; at or past size_, 0 just means the end.
    if (n <= 0 && offset < size_) {
      if (n == 0) errno = EIO;
      throw ToolError("cannot read back a temporary file in '" + directory_ + "': " + SystemReason());
    }
    return n < 0 ? 0 : static_cast<size_t>(n);
  }
}

PayloadSummary HeldPayload::Check() const {
  // The mapping lives until CheckPayload returns; the callback lets the decoder drop the pages it
  // has passed.
  const Mapping mapping(descriptor_, static_cast<size_t>(size_));
  return CheckPayload(mapping.Data(), static_cast<size_t>(size_), [&] { mapping.DropReadPages(); });
}

void FillInstallerChecksum(BytesWithGap& image, const HeldPayload& payload, uint32_t checksumOffset) {
  StreamedPeChecksum sum(checksumOffset);
  ForEachInstallerPiece(image, payload, [&](const uint8_t* data, size_t size) { sum.Add(data, size); });
  // The field lies before the gap, so its offset indexes image.bytes directly, with no shift by
  // the payload's size.
  WriteLe32(image.bytes.data() + checksumOffset, sum.Value());
}

void WriteInstaller(int descriptor, const std::string& path, const BytesWithGap& image, const HeldPayload& payload) {
  ForEachInstallerPiece(image, payload,
                        [&](const uint8_t* data, size_t size) { WriteAll(descriptor, data, size, path); });
}

void VerifyInstaller(const std::string& path, const BytesWithGap& image, const HeldPayload& payload) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) throw ToolError("cannot read back the written file '" + path + "': " + SystemReason());
  Descriptor file(descriptor);
  std::vector<uint8_t> back(1 << 16);
  uint64_t offset = 0;
  // The reported offset is where the read that differed starts, which can be up to 64 KiB before
  // the first changed byte.
  auto differs = [&] {
    return ToolError("the written file '" + path + "' reads back changed at offset " + std::to_string(offset));
  };
  ForEachInstallerPiece(image, payload, [&](const uint8_t* data, size_t size) {
    while (size != 0) {
      const size_t want = size < back.size() ? size : back.size();
      const ssize_t n = ::pread(file.Get(), back.data(), want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw ToolError("cannot read back the written file '" + path + "': " + SystemReason());
      // Zero bytes before the expected end means the file is shorter than the installer.
      if (n == 0 || std::memcmp(back.data(), data, static_cast<size_t>(n)) != 0) throw differs();
      data += n;
      size -= static_cast<size_t>(n);
      offset += static_cast<uint64_t>(n);
    }
  });
  uint8_t extra;
  // One byte past the end must read as end of file; a byte there (a longer file) or a read error
  // both count as a change.
  if (::pread(file.Get(), &extra, 1, static_cast<off_t>(offset)) != 0) throw differs();
}
