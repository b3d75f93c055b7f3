/*
 * Writes a tagged copy through a temporary file. StagedFile creates the file exclusively beside
 * the destination and renames it over the destination on Commit; if it is never committed, the
 * destructor deletes it. WritePatchedCopy fills that file with the whole source, then writes the
 * record bytes and the 4-byte little-endian checksum at the plan's offsets. It must run before
 * Commit.
 */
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
  // mkostemp replaces the six X's of the buffer in place, hence &pattern[0]. O_CLOEXEC keeps the
  // descriptor out of child processes.
  const int descriptor = ::mkostemp(&pattern[0], O_CLOEXEC);
  // Messages name the destination: its temporary name means nothing to the user.
  if (descriptor < 0) throw ToolError("cannot create " + destination + " (a new file beside it): " + std::strerror(errno));
  path_ = pattern;
  file_ = std::make_unique<Descriptor>(descriptor);
  if (::fchmod(descriptor, mode) != 0) throw ToolError("cannot set the mode of " + destination + ": " + std::strerror(errno));
}

StagedFile::~StagedFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

void StagedFile::Close() {
  if (!file_->Close()) throw ToolError("cannot write " + destination_ + ": " + std::strerror(errno));
}

void StagedFile::Commit(FileWriter& writer) {
  Close();
  writer.Rename(path_, destination_);
  // Cleared after the rename, so the destructor does not unlink whatever now has the temporary
  // name.
  path_.clear();
}

void WritePatchedCopy(int input, uint64_t size, const ReservedTagPatch& patch, StagedFile& output, FileWriter& writer) {
  const std::string& name = output.Destination();
  writer.CopyContents(input, output.Get(), size, name);
  writer.WriteAt(output.Get(), patch.recordAfter.data(), patch.recordAfter.size(), patch.recordOffset, name);
  uint8_t checksum[4];
  WriteLe32(checksum, patch.checksumAfter);
  writer.WriteAt(output.Get(), checksum, sizeof(checksum), patch.checksumOffset, name);
}
