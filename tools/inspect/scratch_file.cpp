/*
 * Backs the streamed decode with a temporary file that has no name on disk. The constructor opens
 * it in $TMPDIR, or in /tmp when that is unset or empty. Append writes at the running end kept in
 * size_, and ReadAt reads back at any offset. Both callbacks retry on EINTR and loop over short
 * transfers. Fail keeps only the first failure's text, so Failure names the cause rather than a
 * later consequence.
 */
#include "scratch_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tool_error.h"

namespace {

std::string ScratchDirectory() {
  const char* directory = std::getenv("TMPDIR");
  return directory != nullptr && *directory != '\0' ? directory : "/tmp";
}

// An unnamed file in `directory`: O_TMPFILE where the file system has it,
// else a named one removed at once.
int CreateUnnamed(const std::string& directory) {
  const int file = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only the errors meaning the kernel or file system lacks O_TMPFILE fall back to mkostemp. Any
  // other error, such as a missing directory, is returned with errno intact for the constructor's
  // message.
  if (file >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return file;
  std::string pattern = directory + "/stubkit-scratch.XXXXXX";
  const int named = ::mkostemp(&pattern[0], O_CLOEXEC);
  if (named >= 0) ::unlink(pattern.c_str());
  return named;
}

}  // namespace

ScratchFile::ScratchFile() : directory_(ScratchDirectory()), file_(CreateUnnamed(directory_)) {
  if (file_.Get() < 0)
    throw ToolError("cannot create a scratch file in " + directory_ + ": " + std::strerror(errno) +
                    " (set TMPDIR to a writable directory)");
}

bool ScratchFile::Fail(const char* what) {
  if (failure_.empty()) failure_ = std::string("cannot ") + what + " a scratch file in " + directory_ + ": " +
                                   std::strerror(errno);
  return false;
}

bool ScratchFile::Append(void* context, const uint8_t* data, uint32_t size) {
  auto* self = static_cast<ScratchFile*>(context);
  for (uint32_t done = 0; done < size;) {
    const ssize_t written =
        ::pwrite(self->file_.Get(), data + done, size - done, static_cast<off_t>(self->size_));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write of zero bytes would otherwise loop forever, so it is reported as a full disk.
      if (written == 0) errno = ENOSPC;
      return self->Fail("write");
    }
    done += static_cast<uint32_t>(written);
    self->size_ += static_cast<uint64_t>(written);
  }
  return true;
}

bool ScratchFile::ReadAt(void* context, uint64_t offset, uint8_t* data, uint32_t size) {
  auto* self = static_cast<ScratchFile*>(context);
  for (uint32_t done = 0; done < size;) {
    const ssize_t got = ::pread(self->file_.Get(), data + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A zero-byte read means the file ends before the requested range.
      if (got == 0) errno = EIO;
      return self->Fail("read");
    }
    done += static_cast<uint32_t>(got);
  }
  return true;
}
