// A locked file's bytes as far as they are needed: a copy as long as the file
// in which only the parts loaded so far hold the file's bytes (the rest reads
// as zeros and takes no memory), plus reads straight from the file for
// whatever is only passed through once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "file_reader.h"
#include "pe_file_snapshot.h"

class PartialFileCopy {
public:
  // For `file` as long as it was when locked. Throws ToolError naming the
  // file when the memory for the copy cannot be reserved.
  explicit PartialFileCopy(const LockedFile& file);
  ~PartialFileCopy();
  PartialFileCopy(const PartialFileCopy&) = delete;
  PartialFileCopy& operator=(const PartialFileCopy&) = delete;

  const uint8_t* Data() const { return data_; }
  uint64_t Size() const { return size_; }

  // Copies the `length` bytes at `offset` (as far as the file goes) into the
  // copy. Throws ToolError naming the file when they cannot be read or the
  // file has become shorter.
  void Load(uint64_t offset, uint64_t length);
  // Reads the `size` bytes at `offset` from the file into `out`; throws as Load.
  void Read(uint64_t offset, uint8_t* out, size_t size) const;
  FileReader Reader() const;

private:
  const LockedFile& file_;
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  bool mapped_ = false;
};
