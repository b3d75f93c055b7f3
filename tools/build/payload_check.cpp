#include "payload_check.h"

#include "decode_payload.h"
#include "member_name.h"
#include "tar_header.h"
#include "tool_error.h"

PayloadSummary CheckPayload(const std::vector<uint8_t>& payload) {
  if (payload.size() > UINT32_MAX) throw ToolError("the payload is larger than 4 GiB, more than a resource holds");
  HeapBuffer archive;
  const int32_t decoded = DecodePayload(payload.data(), static_cast<uint32_t>(payload.size()), archive);
  if (decoded == kPayloadLzmaFailed)
    throw ToolError("the payload does not decode: its LZMA stage fails (not a payload made by stubkit payload, "
                    "damaged, or too large for memory)");
  if (decoded != kPayloadDecoded) throw ToolError("the payload does not decode: its BCJ2 stage fails (damaged)");

  PayloadSummary summary;
  summary.archiveSize = static_cast<uint32_t>(archive.Size());
  const uint8_t* bytes = archive.Data();
  uint32_t offset = 0;
  for (;;) {
    const std::string where = "the payload's archive at byte " + std::to_string(offset);
    if (archive.Size() - offset < kTarBlockSize) throw ToolError(where + " ends before its end marker");
    const uint8_t* header = bytes + offset;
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
        size > archive.Size() - offset - kTarBlockSize)
      throw ToolError(where + " has member '" + name + "' whose size runs past the archive's end");
    if (summary.setupProgram.empty() && IsSetupProgramName(name)) summary.setupProgram = name;
    ++summary.memberCount;
    offset = next;
    if (offset > archive.Size()) throw ToolError("the payload's archive ends before its end marker");
  }
  if (summary.setupProgram.empty())
    throw ToolError("the payload has no member the stub can run: none is named like a program (\"*.exe\")");
  return summary;
}
