#include "payload_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "decode_payload.h"
#include "member_name.h"
#include "streamed_decode.h"
#include "tar_header.h"
#include "tool_error.h"

namespace {

// Walks the archive of `archiveSize` bytes the way the stub does; `readBlock`
// copies the 512 bytes at an offset (inside the archive) to its buffer.
PayloadSummary WalkArchive(uint64_t archiveSize, const std::function<void(uint32_t, uint8_t*)>& readBlock) {
  PayloadSummary summary;
  summary.archiveSize = static_cast<uint32_t>(archiveSize);
  uint8_t header[kTarBlockSize];
  uint32_t offset = 0;
  for (;;) {
    const std::string where = "the payload's archive at byte " + std::to_string(offset);
    if (archiveSize - offset < kTarBlockSize) throw ToolError(where + " ends before its end marker");
    readBlock(offset, header);
    const TarBlockKind kind = ClassifyTarBlock(header);
    if (kind == TarBlockKind::kEndOfArchive) break;
    if (kind == TarBlockKind::kInvalid) throw ToolError(where + " has a header the stub does not read (not ustar)");
    const std::string name(reinterpret_cast<const char*>(header), TarNameLength(header));
    if (!IsSafeMemberName(name.c_str(), name.size()))
      throw ToolError(where + " has a member named '" + name + "', which the stub would not write");
    const std::string problem = MemberNameProblem(name);
    if (!problem.empty()) throw ToolError(where + " has a member whose name '" + name + "' " + problem);
    uint32_t size = 0;
    uint32_t next = 0;
    if (!ParseTarSize(header, size) || !NextTarHeaderOffset(offset + kTarBlockSize, size, next) ||
        size > archiveSize - offset - kTarBlockSize)
      throw ToolError(where + " has member '" + name + "' whose size runs past the archive's end");
    if (summary.setupProgram.empty() && IsSetupProgramName(name)) summary.setupProgram = name;
    ++summary.memberCount;
    offset = next;
    if (offset > archiveSize) throw ToolError("the payload's archive ends before its end marker");
  }
  if (summary.setupProgram.empty())
    throw ToolError("the payload has no member the stub can run: none is named like a program (\"*.exe\")");
  return summary;
}

// An unnamed temporary file: appended to in order, read at offsets.
class SpillFile {
public:
  SpillFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/stubkit-check.XXXXXX";
    descriptor_ = ::mkstemp(&pattern[0]);
    if (descriptor_ < 0) throw ToolError("cannot create a temporary file '" + pattern + "': " + std::strerror(errno));
    ::unlink(pattern.c_str());
  }
  ~SpillFile() { ::close(descriptor_); }
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  static bool Append(void* context, const uint8_t* data, uint32_t size) {
    auto* self = static_cast<SpillFile*>(context);
    for (uint32_t done = 0; done < size;) {
      const ssize_t n = ::pwrite(self->descriptor_, data + done, size - done, static_cast<off_t>(self->size_));
      if (n <= 0 && errno != EINTR) return false;
      if (n > 0) {
        done += static_cast<uint32_t>(n);
        self->size_ += static_cast<uint64_t>(n);
      }
    }
    return true;
  }
  static bool ReadAt(void* context, uint64_t offset, uint8_t* data, uint32_t size) {
    auto* self = static_cast<SpillFile*>(context);
    for (uint32_t done = 0; done < size;) {
      const ssize_t n = ::pread(self->descriptor_, data + done, size - done, static_cast<off_t>(offset + done));
      if (n == 0 || (n < 0 && errno != EINTR)) return false;
      if (n > 0) done += static_cast<uint32_t>(n);
    }
    return true;
  }
  uint64_t Size() const { return size_; }

private:
  int descriptor_ = -1;
  uint64_t size_ = 0;
};

void ThrowDecodeFailure(int32_t decoded, const char* lzmaReason) {
  if (decoded == kPayloadLzmaFailed)
    throw ToolError(std::string("the payload does not decode: its LZMA stage fails (") + lzmaReason + ")");
  throw ToolError("the payload does not decode: its BCJ2 stage fails (damaged)");
}

}  // namespace

PayloadSummary CheckPayload(const std::vector<uint8_t>& payload) {
  if (payload.size() > UINT32_MAX) throw ToolError("the payload is larger than 4 GiB, more than a resource holds");
  const uint32_t length = static_cast<uint32_t>(payload.size());
  if (DecodesInMemory(payload.data(), length)) {
    HeapBuffer archive;
    const int32_t decoded = DecodePayload(payload.data(), length, archive);
    if (decoded != kPayloadDecoded)
      ThrowDecodeFailure(decoded, "not a payload made by stubkit payload, damaged, or too large for memory");
    return WalkArchive(archive.Size(), [&](uint32_t offset, uint8_t* block) {
      std::memcpy(block, archive.Data() + offset, kTarBlockSize);
    });
  }
  // Too large for the stub to decode in memory: checked the way the stub
  // decodes it then, through temporary files, in bounded memory.
  SpillFile scratch, archive;
  const int32_t decoded = DecodePayloadStreamed(payload.data(), length, {SpillFile::Append, &scratch},
                                                {SpillFile::ReadAt, &scratch}, {SpillFile::Append, &archive});
  if (decoded != kPayloadDecoded)
    ThrowDecodeFailure(decoded, "not a payload made by stubkit payload, damaged, or no room for temporary files");
  return WalkArchive(archive.Size(), [&](uint32_t offset, uint8_t* block) {
    if (!SpillFile::ReadAt(&archive, offset, block, kTarBlockSize))
      throw ToolError("cannot read back a temporary file: " + std::string(std::strerror(errno)));
  });
}
