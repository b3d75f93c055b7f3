// The parts of a PE file that tagging reads, copied out of the open file with
// pread under the edit lock, rather than mapped: a file that another process
// shrinks or rewrites meanwhile then gives an error instead of a signal.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "descriptor.h"
#include "pe_image.h"

// How a snapshot holds the file's edit lock (a flock on the file, held until
// the snapshot is destroyed): an in-place edit holds it exclusively from
// before its undo record is written until after the record is removed, and
// whoever reads or copies the file holds it shared, so that neither sees an
// edit half done. A second taker waits.
enum class EditLock { Shared, Exclusive };

class PeFileSnapshot {
public:
  // Opens `path` (read-write for an exclusive lock, so that the edit can
  // write through Get()), takes the lock and reads the parts. Throws
  // ToolError naming the file when it cannot be opened or locked, is not a
  // regular file, is empty, or changes while being read.
  PeFileSnapshot(const std::string& path, EditLock lock);
  // The same for the file open at `descriptor` (taken over), opened with the
  // access that `lock` needs.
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
  const struct stat& Status() const { return status_; }
  const std::string& Path() const { return path_; }

  // Throws ToolError naming the file when it is no longer the file that was
  // read: another size, modification time or status change time (a writer
  // that does not take the lock has been at it).
  void CheckUnchanged() const;

private:
  void Read(EditLock lock);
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

  std::string path_;
  Descriptor file_;
  struct stat status_ = {};
  Memory memory_;
};
