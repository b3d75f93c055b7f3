/*
 * Opens a file or adopts a descriptor, checks the file with fstat and maps all of it read-only and
 * shared. The Descriptor member holds the file, and the destructor unmaps it.
 */
#include "mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "tool_error.h"

MappedFile::MappedFile(const std::string& path, bool writable)
    // Non-blocking, so that a FIFO cannot stall the open; it is refused below.
    : path_(path), file_(::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK)) {
  if (file_.Get() < 0) throw ToolError("cannot open " + path + ": " + std::strerror(errno));
  Map();
}

// file_ takes the descriptor before Map runs, so it holds the descriptor even when Map throws.
MappedFile::MappedFile(int descriptor, const std::string& path) : path_(path), file_(descriptor) { Map(); }

void MappedFile::Map() {
  if (::fstat(file_.Get(), &status_) != 0) throw ToolError("cannot examine " + path_ + ": " + std::strerror(errno));
  if (!S_ISREG(status_.st_mode)) throw ToolError(path_ + " is not a regular file");
  // Checked here because mmap refuses a zero length.
  if (status_.st_size == 0) throw ToolError("not a PE image (" + path_ + " is empty)");
  size_ = static_cast<size_t>(status_.st_size);
  // MAP_SHARED keeps the mapping tied to the file, so later changes to the file show through.
  void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, file_.Get(), 0);
  if (mapped == MAP_FAILED) throw ToolError("cannot map " + path_ + ": " + std::strerror(errno));
  data_ = static_cast<const uint8_t*>(mapped);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}
