// Every change that tagging makes on disk goes through a FileWriter, so that
// tests can stop the work at any one of them (as a crash would) and check what
// is left. The system's writer is the only one stubkit itself uses.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

class FileWriter {
public:
  virtual ~FileWriter() = default;
  // Each throws ToolError naming `path` and the system's reason on failure.
  // Writes all `size` bytes at `offset` of the open file `descriptor`.
  virtual void WriteAt(int descriptor, const uint8_t* data, size_t size, uint64_t offset, const std::string& path);
  // Copies the whole `size` bytes of `from` into the empty file `to`: a clone
  // sharing the blocks where the file system can, otherwise an in-kernel copy.
  virtual void CopyContents(int from, int to, uint64_t size, const std::string& path);
  // Flushes the file's data (and what is needed to read it back) to disk.
  virtual void Sync(int descriptor, const std::string& path);
  // Flushes the directory that holds `path`, so that a rename or removal
  // within it is durable.
  virtual void SyncDirectoryOf(const std::string& path);
  virtual void Rename(const std::string& from, const std::string& to);
  // Removes `path`; a missing file is not an error.
  virtual void Remove(const std::string& path);
};

// The writer that calls the system.
FileWriter& SystemFileWriter();
