// The tag reader's view of a file on the host, sized like the stub's view (the
// file's size rounded up to whole pages, zeros past the end) and followed by
// one inaccessible page so that a read past the view faults instead of
// reaching a neighbouring mapping. The view is anonymous memory into which
// only what the reader looks at is read (the headers, then the certificate
// table they name), not a mapping of the file: a file that another program
// shrinks meanwhile cannot make a read fault.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "../byte_order.h"
#include "../pe_layout.h"
#include "signature_tag_reader.h"

namespace {

constexpr int kNoFile = -1;

uint64_t PageSize() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

// Reads the bytes [offset, offset + length) of the file, as far as they lie
// within its `size` bytes, into the same place of `view`. False when the file
// cannot be read or has shrunk.
bool ReadInto(int file, uint64_t size, uint8_t* view, uint64_t offset, uint64_t length) {
  if (offset >= size) return true;
  const uint64_t end = length > size - offset ? size : offset + length;
  while (offset < end) {
    const ssize_t got = ::pread(file, view + offset, static_cast<size_t>(end - offset), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

SignatureTagReader::SignatureTagReader()
    : fileHandle(kNoFile),
      mappingHandle(nullptr),
      view(nullptr),
      viewSize(0),
      certificateTableSize(0),
      certificateTable(nullptr) {}

bool SignatureTagReader::IsOpen() const { return fileHandle != kNoFile; }

bool SignatureTagReader::Open(const char* path) {
  Close();
  // Non-blocking, so that a FIFO cannot stall the open; it is refused below.
  fileHandle = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fileHandle == kNoFile) return false;

  struct stat status = {};
  if (::fstat(fileHandle, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
    Close();
    return false;
  }
  const uint64_t page = PageSize();
  const uint64_t rounded = (static_cast<uint64_t>(status.st_size) + page - 1) / page * page;
  // The view size is a 32-bit quantity, as in the stub.
  if (rounded > UINT32_MAX) {
    Close();
    return false;
  }

  // Reserve the view and the guard page together, then make the front of the
  // reservation the writable view.
  void* reservation = ::mmap(nullptr, rounded + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reservation == MAP_FAILED) {
    Close();
    return false;
  }
  mappingHandle = static_cast<uint8_t*>(reservation) + rounded;
  view = static_cast<const uint8_t*>(reservation);
  viewSize = static_cast<uint32_t>(rounded);
  uint8_t* const bytes = static_cast<uint8_t*>(reservation);
  if (::mprotect(reservation, rounded, PROT_READ | PROT_WRITE) != 0) {
    Close();
    return false;
  }
  // What FindTag reads: the DOS header, the NT headers it names, and the
  // certificate table the security entry names (at least its first entry's
  // header and the start of its content).
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  bool read = ReadInto(fileHandle, size, bytes, 0, kPeDosHeaderSize);
  if (read && size >= kPeDosHeaderSize) {
    read = ReadInto(fileHandle, size, bytes, ReadLe32(bytes + kPeNtHeadersOffsetField), kPeNtHeaders32Size);
  }
  SecurityDirectory entry;
  if (read && FindSecurityDirectory(view, &entry)) {
    const uint64_t minimum = kPeCertificateHeaderSize + 5;
    read = ReadInto(fileHandle, size, bytes, entry.offset, entry.size > minimum ? entry.size : minimum);
  }
  if (!read || ::mprotect(reservation, rounded, PROT_READ) != 0) {
    Close();
    return false;
  }
  return true;
}

void SignatureTagReader::Close() {
  if (view != nullptr) {
    ::munmap(const_cast<uint8_t*>(view), viewSize);
    view = nullptr;
  }
  if (mappingHandle != nullptr) {
    ::munmap(mappingHandle, static_cast<size_t>(PageSize()));
    mappingHandle = nullptr;
  }
  if (fileHandle != kNoFile) {
    ::close(fileHandle);
    fileHandle = kNoFile;
  }
  viewSize = 0;
  certificateTableSize = 0;
  certificateTable = nullptr;
}
