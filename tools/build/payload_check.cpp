/*
 * Checks a payload by decoding it along the stub's path and then walking the resulting tar archive
 * the way the stub would, turning each obstacle into a ToolError that says what to do.
 * CheckPayload picks one of two paths: a small payload is decoded into a HeapBuffer, while a
 * larger one is streamed through two unnamed SpillFiles, one for scratch data and one for the
 * archive. Both paths end in CheckArchive, which reads the archive only through a block-reading
 * callback.
 */
#include "payload_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive_walk.h"
#include "decode_payload.h"
#include "member_name.h"
#include "streamed_decode.h"
#include "tar_header.h"
#include "tool_error.h"

namespace {

// Walks the archive as the stub extracts it and refuses what the stub could
// not extract or run, and names that `stubkit payload` would not have put in.
PayloadSummary CheckArchive(uint32_t archiveSize, const ArchiveBlockReader& readBlock) {
  const ArchiveWalk walk = WalkArchive(archiveSize, readBlock);
  for (size_t i = 0; i < walk.members.size(); ++i) {
    const std::string& name = walk.members[i].name;
    const std::string problem = MemberNameProblem(name);
    // Member names are checked first, so a bad name is reported ahead of damage, a name clash or a
    // missing setup member, in that order.
    if (!problem.empty())
      throw ToolError("the payload's member " + std::to_string(i + 1) + ": the name '" + name + "' " + problem +
                      "; rename it and make the payload again with stubkit payload");
  }
  if (walk.Damaged())
    throw ToolError("the stub cannot extract the payload's archive: " + walk.damage +
                    "; make the payload again with stubkit payload, which writes only archives the stub extracts");
  if (!walk.nameClash.empty())
    throw ToolError("in the payload, " + walk.nameClash +
                    "; make the payload again with stubkit payload, which refuses such names");
  if (!walk.setupMember)
    throw ToolError("the payload has no member the stub can run: " + walk.setupProblem +
                    "; add the setup program as a member named *.exe");
  PayloadSummary summary;
  summary.archiveSize = archiveSize;
  summary.memberCount = walk.members.size();
  // setupMember is an index into members, and the check just above guarantees it is set.
  summary.setupProgram = walk.members[*walk.setupMember].name;
  return summary;
}

// An unnamed temporary file: appended to in order, read at offsets.
class SpillFile {
public:
  // The file is created from a mkstemp pattern in $TMPDIR, or in /tmp when that is unset or empty.
  // Unlinking the name straight away leaves a file that disappears when the descriptor closes.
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

  // Static with a void* context so it can serve as a plain callback. Each call writes at the
  // current end (size_) and advances it, retrying on short writes and after EINTR.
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
      // A zero return means the file ends before offset + size, so the read fails instead of
      // looping.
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

// Only kPayloadLzmaFailed is told apart; any other failure code is reported as the BCJ2 stage.
void ThrowDecodeFailure(int32_t decoded, const char* lzmaReason) {
  if (decoded == kPayloadLzmaFailed)
    throw ToolError(std::string("the payload does not decode: its LZMA stage fails (") + lzmaReason + ")");
  throw ToolError("the payload does not decode: its BCJ2 stage fails (damaged)");
}

}  // namespace

PayloadSummary CheckPayload(const uint8_t* payload, size_t size, const std::function<void()>& consumed) {
  if (size > UINT32_MAX) throw ToolError("the payload is larger than 4 GiB, more than a resource holds");
  const uint32_t length = static_cast<uint32_t>(size);
  // The in-memory path needs DecodesInMemory to agree and the LZMA header's size field to be at
  // most kCheckInMemoryLimit. A payload shorter than that header goes this way without the field
  // being read.
  if (DecodesInMemory(payload, length) &&
      (length < kLzmaHeaderSize || ReadLe32(payload + kLzmaSizeFieldOffset) <= kCheckInMemoryLimit)) {
    HeapBuffer archive;
    const int32_t decoded = DecodePayload(payload, length, archive);
    if (decoded != kPayloadDecoded)
      ThrowDecodeFailure(decoded, "not a payload made by stubkit payload, damaged, or too large for memory");
    return CheckArchive(static_cast<uint32_t>(archive.Size()), [&](uint32_t offset, uint8_t* block) {
      std::memcpy(block, archive.Data() + offset, kTarBlockSize);
    });
  }
  // Too large for the stub to decode in memory: checked the way the stub
  // decodes it then, through temporary files, in bounded memory.
  SpillFile scratch, archive;
  // Wraps the scratch file so that `consumed` runs after each piece written to it, and only when
  // the caller gave one.
  struct Scratch {
    SpillFile* file;
    const std::function<void()>* consumed;
    static bool Append(void* context, const uint8_t* data, uint32_t size) {
      auto* self = static_cast<Scratch*>(context);
      if (!SpillFile::Append(self->file, data, size)) return false;
      if (*self->consumed) (*self->consumed)();
      return true;
    }
  } scratchOut{&scratch, &consumed};
  // The decoder writes intermediate data to `scratch`, reads it back at offsets, and appends the
  // final archive to `archive`.
  const int32_t decoded = DecodePayloadStreamed(payload, length, {Scratch::Append, &scratchOut},
                                                {SpillFile::ReadAt, &scratch}, {SpillFile::Append, &archive});
  if (decoded != kPayloadDecoded)
    ThrowDecodeFailure(decoded, "not a payload made by stubkit payload, damaged, or no room for temporary files");
  return CheckArchive(static_cast<uint32_t>(archive.Size()), [&](uint32_t offset, uint8_t* block) {
    if (!SpillFile::ReadAt(&archive, offset, block, kTarBlockSize))
      throw ToolError("cannot read back a temporary file: " + std::string(std::strerror(errno)));
  });
}
