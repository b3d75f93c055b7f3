// Writing a tagged copy of a file whose signature holds a reserved record:
// copied with the cheapest means the file system offers, then only the
// changed bytes patched.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "descriptor.h"
#include "file_writer.h"
#include "tag_record.h"

// A new file beside `destination` (same directory, created exclusively,
// permissions `mode`) that replaces it on Commit; removed if never committed.
class StagedFile {
public:
  StagedFile(const std::string& destination, mode_t mode);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  int Get() const { return file_->Get(); }
  const std::string& Path() const { return path_; }
  const std::string& Destination() const { return destination_; }
  // Closes the descriptor (throws ToolError when the close reports an error).
  void Close();
  // Renames the file over its destination.
  void Commit(FileWriter& writer);

private:
  std::string destination_;
  std::string path_;
  std::unique_ptr<Descriptor> file_;
};

// Fills the empty `output` with the `size` bytes of the open file `input`
// (a clone or an in-kernel copy) and writes `patch` over it.
void WritePatchedCopy(int input, uint64_t size, const ReservedTagPatch& patch, StagedFile& output, FileWriter& writer);
