#include "tag_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "byte_order.h"
#include "tool_error.h"

StagedFile::StagedFile(const std::string& destination, mode_t mode) : destination_(destination) {
  std::string pattern = destination + ".tmp.XXXXXX";
  const int descriptor = ::mkostemp(&pattern[0], O_CLOEXEC);
  if (descriptor < 0) throw ToolError("cannot create " + pattern + ": " + std::strerror(errno));
  path_ = pattern;
  file_ = std::make_unique<Descriptor>(descriptor);
  if (::fchmod(descriptor, mode) != 0) throw ToolError("cannot set the mode of " + path_ + ": " + std::strerror(errno));
}

StagedFile::~StagedFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

void StagedFile::Close() {
  if (!file_->Close()) throw ToolError("cannot write " + path_ + ": " + std::strerror(errno));
}

void StagedFile::Commit(FileWriter& writer) {
  Close();
  writer.Rename(path_, destination_);
  path_.clear();
}

void WritePatchedCopy(int input, uint64_t size, const ReservedTagPatch& patch, StagedFile& output, FileWriter& writer) {
  writer.CopyContents(input, output.Get(), size, output.Path());
  writer.WriteAt(output.Get(), patch.recordAfter.data(), patch.recordAfter.size(), patch.recordOffset, output.Path());
  uint8_t checksum[4];
  WriteLe32(checksum, patch.checksumAfter);
  writer.WriteAt(output.Get(), checksum, sizeof(checksum), patch.checksumOffset, output.Path());
}
