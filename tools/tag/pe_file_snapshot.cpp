#include "pe_file_snapshot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "byte_order.h"
#include "pe_checksum_update.h"
#include "pe_layout.h"
#include "tool_error.h"

namespace {

// The first page holds the DOS and NT headers of any image a linker made.
constexpr uint64_t kHeadersRead = 4096;

int OpenFor(const std::string& path, EditLock lock) {
  // Non-blocking, so that a FIFO cannot stall the open; it is refused below.
  const int descriptor =
      ::open(path.c_str(), (lock == EditLock::Exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) throw ToolError("cannot open " + path + ": " + std::strerror(errno));
  return descriptor;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

LockedFile::LockedFile(const std::string& path, EditLock lock) : path_(path), file_(OpenFor(path, lock)) { Lock(lock); }

LockedFile::LockedFile(int descriptor, const std::string& path, EditLock lock) : path_(path), file_(descriptor) {
  Lock(lock);
}

void LockedFile::Lock(EditLock lock) {
  if (::fstat(file_.Get(), &status_) != 0) throw ToolError("cannot examine " + path_ + ": " + std::strerror(errno));
  if (!S_ISREG(status_.st_mode)) throw ToolError(path_ + " is not a regular file");
  if (::flock(file_.Get(), lock == EditLock::Exclusive ? LOCK_EX : LOCK_SH) != 0) {
    // A file system without locks still lets a reader read.
    const bool unsupported = errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL;
    if (lock == EditLock::Exclusive || !unsupported) {
      throw ToolError("cannot lock " + path_ + ": " + std::strerror(errno));
    }
  }
  // What the file is once no edit holds it.
  if (::fstat(file_.Get(), &status_) != 0) throw ToolError("cannot examine " + path_ + ": " + std::strerror(errno));
}

void LockedFile::CheckUnchanged() const {
  struct stat now = {};
  if (::fstat(file_.Get(), &now) != 0) throw ToolError("cannot examine " + path_ + ": " + std::strerror(errno));
  if (now.st_size != status_.st_size || !SameTime(now.st_mtim, status_.st_mtim) ||
      !SameTime(now.st_ctim, status_.st_ctim)) {
    throw ToolError(path_ + " changed while being read (another program is writing it); try again");
  }
}

PeFileSnapshot::Memory::~Memory() {
  if (data != nullptr) ::munmap(data, size);
}

PeFileSnapshot::PeFileSnapshot(const std::string& path, EditLock lock) : file_(path, lock) { Read(); }

PeFileSnapshot::PeFileSnapshot(int descriptor, const std::string& path, EditLock lock)
    : file_(descriptor, path, lock) {
  Read();
}

void PeFileSnapshot::Read() {
  if (Status().st_size == 0) throw ToolError("not a PE image (" + Path() + " is empty)");
  const size_t size = static_cast<size_t>(Status().st_size);
  // Anonymous memory: the pages never read stay unbacked zeros, and nothing
  // another process does to the file can make a read of them fault.
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) throw ToolError("cannot read " + Path() + ": " + std::strerror(errno));
  memory_.data = static_cast<uint8_t*>(memory);
  memory_.size = size;
  uint8_t* const data = memory_.data;

  Load(0, kHeadersRead);
  if (size >= kPeDosHeaderSize) Load(ReadLe32(data + kPeNtHeadersOffsetField), kPeNtHeaders32Size);
  PeLayout layout;
  try {
    layout = ReadPeLayout(View());
  } catch (const ToolError&) {
    // Not a file that can be tagged: whoever reads the view finds out why.
    CheckUnchanged();
    return;
  }
  if (layout.tableOffset != 0) Load(layout.tableOffset, layout.tableSize);
  const uint8_t none = 0;
  if (!UpdatedPeChecksum(ReadLe32(data + layout.checksumOffset), size, layout.checksumOffset, 0, &none, &none, 0)) {
    Load(0, size);
  }
  CheckUnchanged();
}

void PeFileSnapshot::Load(uint64_t offset, uint64_t length) {
  if (offset >= memory_.size) return;
  const uint64_t end = std::min<uint64_t>(memory_.size, offset + length);
  while (offset < end) {
    const ssize_t got = ::pread(file_.Get(), memory_.data + offset, static_cast<size_t>(end - offset), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ToolError("cannot read " + Path() + ": " + std::strerror(errno));
    if (got == 0) throw ToolError(Path() + " shrank while being read (another program is writing it); try again");
    offset += static_cast<uint64_t>(got);
  }
}
