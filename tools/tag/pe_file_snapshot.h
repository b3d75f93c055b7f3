// The parts of a PE file that tagging reads, copied out of the open file with
// pread under the edit lock, rather than mapped: a file that another process
// shrinks or rewrites meanwhile then gives an error instead of a signal.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "descriptor.h"
#include "pe_image.h"

// How the file's edit lock is held (a flock on the file, held until its
// holder is destroyed): an in-place edit holds it exclusively from
// before its undo record is written until after the record is removed, and
// whoever reads or copies the file holds it shared, so that neither sees an
// edit half done. A second taker waits.
enum class EditLock { Shared, Exclusive };

// A regular file held open under its edit lock, for reading it (by path or
// by descriptor) while no stubkit edits it.
class LockedFile {
public:
  // Opens `path` (read-write for an exclusive lock, so that an edit can write
  // through Get()) and takes the lock, waiting for it. Throws ToolError naming
  // the file when it cannot be opened or locked, or is not a regular file.
  LockedFile(const std::string& path, EditLock lock);
  // The same for the file open at `descriptor` (taken over), opened with the
  // access that `lock` needs.
  LockedFile(int descriptor, const std::string& path, EditLock lock);

  int Get() const { return file_.Get(); }
  // As it was once the lock was held.
  const struct stat& Status() const { return status_; }
  const std::string& Path() const { return path_; }

  // Throws ToolError naming the file when it is no longer the file that was
  // locked: another size, modification time or status change time (a writer
  // that does not take the lock has been at it).
  void CheckUnchanged() const;

private:
  void Lock(EditLock lock);

  std::string path_;
  Descriptor file_;
  struct stat status_ = {};
};

class PeFileSnapshot {
public:
  // Locks the file as LockedFile does and reads the parts. Throws ToolError
  // as LockedFile does, and when the file is empty or changes while being
  // read.
  PeFileSnapshot(const std::string& path, EditLock lock);
  PeFileSnapshot(int descriptor, const std::string& path, EditLock lock);
  PeFileSnapshot(const PeFileSnapshot&) = delete;
  PeFileSnapshot& operator=(const PeFileSnapshot&) = delete;

  // As long as the file was when read. Holds its DOS and NT headers and its
  // certificate table (all of the file when the stored PE checksum has to be
  // summed anew, see PlanReservedTag); every other byte reads as zero. Those
  // are the bytes that ReadPeLayout, FindTagRecord and the Plan functions of
  // tag_record.h look at.
  ByteView View() const { return ByteView(memory_.data, memory_.size); }
  int Get() const { return file_.Get(); }
  const struct stat& Status() const { return file_.Status(); }
  const std::string& Path() const { return file_.Path(); }
  void CheckUnchanged() const { file_.CheckUnchanged(); }

private:
  void Read();
  void Load(uint64_t offset, uint64_t length);

  // Anonymous memory as large as the file, unmapped when destroyed.
  struct Memory {
    Memory() = default;
    ~Memory();
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;
    uint8_t* data = nullptr;
    size_t size = 0;
  };

  LockedFile file_;
  Memory memory_;
};
