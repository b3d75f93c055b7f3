/*
 * Implements the system writer, retrying on EINTR and on partial transfers. Failed reads errno
 * when it is called, so each path that reports a failure of its own sets errno first. CopyContents
 * tries a block-sharing clone, then copy_file_range, then a plain copy. The plain copy goes back
 * through the writer's own WriteAt, so an overriding writer sees each of its writes.
 */
#include "file_writer.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "descriptor.h"
#include "tool_error.h"

namespace {

ToolError Failed(const char* what, const std::string& path) {
  return ToolError(std::string("cannot ") + what + " " + path + ": " + std::strerror(errno));
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "file" gives ".", "/file" gives "/", and "a/b/file" gives "a/b".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The plain read-and-write copy, for file systems that support neither a
// clone nor copy_file_range between these two files.
void CopyByReading(FileWriter& writer, int from, int to, uint64_t done, uint64_t size, const std::string& path) {
  // Starts at `done`, so bytes that copy_file_range already placed are not copied again.
  std::vector<uint8_t> buffer(1 << 20);
  while (done < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
    const ssize_t got = ::pread(from, buffer.data(), want, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A source ending before `size` is reported as an I/O error.
      if (got == 0) errno = EIO;
      throw Failed("copy into", path);
    }
    writer.WriteAt(to, buffer.data(), static_cast<size_t>(got), done, path);
    done += static_cast<uint64_t>(got);
  }
}

}  // namespace

void FileWriter::WriteAt(int descriptor, const uint8_t* data, size_t size, uint64_t offset, const std::string& path) {
  size_t done = 0;
  while (done < size) {
    const ssize_t written = ::pwrite(descriptor, data + done, size - done, static_cast<off_t>(offset + done));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A zero-byte write would loop forever, so it is reported as a full disk.
      if (written == 0) errno = ENOSPC;
      throw Failed("write", path);
    }
    done += static_cast<size_t>(written);
  }
}

void FileWriter::CopyContents(int from, int to, uint64_t size, const std::string& path) {
  // Any clone failure falls through to the copy below.
  if (::ioctl(to, FICLONE, from) == 0) return;
  uint64_t done = 0;
  while (done < size) {
    // Explicit offsets: the source's own file position is not ours to move.
    loff_t source = static_cast<loff_t>(done);
    loff_t target = static_cast<loff_t>(done);
    const ssize_t copied = ::copy_file_range(from, &source, to, &target, static_cast<size_t>(size - done), 0);
    if (copied < 0 && errno == EINTR) continue;
    // These errors mean the kernel cannot copy between these two files; any other error is a
    // failure.
    if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      CopyByReading(*this, from, to, done, size, path);
      return;
    }
    if (copied <= 0) {
      if (copied == 0) errno = EIO;  // the source shrank while being copied
      throw Failed("copy into", path);
    }
    done += static_cast<uint64_t>(copied);
  }
}

void FileWriter::Sync(int descriptor, const std::string& path) {
  if (::fdatasync(descriptor) != 0) throw Failed("flush", path);
}

void FileWriter::SyncDirectoryOf(const std::string& path) {
  const std::string directory = DirectoryOf(path);
  // A directory that cannot be opened fails the same way as a failed fsync.
  Descriptor handle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.Get() < 0 || ::fsync(handle.Get()) != 0) throw Failed("flush the directory", directory);
}

void FileWriter::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw Failed(("rename " + from + " to").c_str(), to);
}

void FileWriter::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw Failed("remove", path);
}

FileWriter& SystemFileWriter() {
  // Built once, on first use; C++ makes that initialization thread-safe.
  static FileWriter writer;
  return writer;
}
