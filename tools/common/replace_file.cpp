/*
 * Replaces an output file by writing a uniquely named temporary beside it, syncing it, letting an
 * optional check inspect it, and renaming it over the target. A TemporaryFile removes the
 * temporary on any throw before the rename. The buffer and writer variants share this path, and
 * WriteAll loops until every byte is written.
 */
#include "replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "descriptor.h"
#include "tool_error.h"

namespace {

std::string SystemReason() { return std::strerror(errno); }

// A temporary file that is removed unless it was renamed into place.
class TemporaryFile {
public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    // The temporary is unlinked unless Kept cleared the path after a successful rename.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& Path() const { return path_; }
  void Kept() { path_.clear(); }

private:
  std::string path_;
};

}  // namespace

void WriteAll(int descriptor, const uint8_t* data, size_t size, const std::string& path) {
  size_t done = 0;
  while (done < size) {
    const ssize_t written = ::write(descriptor, data + done, size - done);
    // An interrupted write is retried. A short write simply advances `done`.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write that stores nothing sets no error code, so ENOSPC supplies a reason for the
      // message.
      if (written == 0) errno = ENOSPC;
      throw ToolError("cannot write '" + path + "': " + SystemReason());
    }
    done += static_cast<size_t>(written);
  }
}

void ReplaceFileFromWriter(const std::string& target, mode_t mode,
                           const std::function<void(int descriptor, const std::string& path)>& produce,
                           const WrittenFileCheck& check) {
  std::string pattern = target + ".tmp.XXXXXX";
  // mkstemp fills in the X's of `pattern` in place and creates the file exclusively. fchmod then
  // gives it the requested mode.
  const int descriptor = ::mkstemp(&pattern[0]);
  // Messages name the output: its temporary name means nothing to the user.
  if (descriptor < 0) throw ToolError("cannot create '" + target + "' (a new file beside it): " + SystemReason());
  TemporaryFile temporary(pattern);
  Descriptor file(descriptor);
  if (::fchmod(file.Get(), mode) != 0) throw ToolError("cannot set the mode of '" + target + "': " + SystemReason());

  produce(file.Get(), target);
  // The data is synced and the descriptor closed before the rename, so the target name never
  // points at unwritten data.
  if (::fsync(file.Get()) != 0 || !file.Close()) throw ToolError("cannot write '" + target + "': " + SystemReason());

  if (check) check(temporary.Path());
  // POSIX rename replaces an existing target in one step within a file system, which is why the
  // temporary sits beside it.
  if (::rename(temporary.Path().c_str(), target.c_str()) != 0) {
    throw ToolError("cannot replace '" + target + "': " + SystemReason());
  }
  temporary.Kept();
}

void ReplaceFileInOneStep(const std::string& target, const std::vector<uint8_t>& bytes, mode_t mode,
                          const WrittenFileCheck& check) {
  ReplaceFileFromWriter(
      target, mode,
      [&](int descriptor, const std::string& path) { WriteAll(descriptor, bytes.data(), bytes.size(), path); },
      check);
}

mode_t FileMode(const std::string& path) {
  struct stat status = {};
  if (::stat(path.c_str(), &status) == 0) return status.st_mode & 07777;
  // The umask can be read only by setting it, so it is set to 0 and then restored. For example, a
  // umask of 022 gives 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}
