#include "archive_walk.h"

#include "member_name.h"
#include "self_copy_name.h"

namespace {

const char* FaultText(MemberNameFault fault) {
  switch (fault) {
    case MemberNameFault::kEmpty: return "it is empty";
    case MemberNameFault::kRooted: return "it begins with a slash";
    case MemberNameFault::kColon: return "it holds a ':'";
    case MemberNameFault::kParentDirectory: return "it leads to a parent directory";
    case MemberNameFault::kDeviceName: return "it names a device";
    case MemberNameFault::kNone: break;
  }
  return "";
}

void Walk(uint32_t size, const ArchiveBlockReader& readBlock, ArchiveWalk& walk) {
  uint8_t block[kTarBlockSize];
  uint32_t offset = 0;
  bool setupSeen = false;
  for (;;) {
    const std::string where = "member " + std::to_string(walk.members.size() + 1);
    if (size - offset < kTarBlockSize) {
      walk.damage = "the archive ends without an end marker (" + where + "'s header is missing)";
      return;
    }
    readBlock(offset, block);
    switch (ClassifyTarBlock(block)) {
      case TarBlockKind::kEndOfArchive:
        walk.endMarker = true;
        if (!setupSeen) walk.setupProblem = "no member is named like a program (\"*.exe\")";
        return;
      case TarBlockKind::kInvalid:
        walk.damage = where + ": the header at offset " + std::to_string(offset) + " has no ustar magic";
        return;
      case TarBlockKind::kMember:
        break;
    }
    PayloadMember member;
    member.name.assign(reinterpret_cast<const char*>(block), TarNameLength(block));
    const std::string named = where + " '" + member.name + "'";
    const MemberNameFault fault = FindMemberNameFault(member.name.c_str(), member.name.size());
    if (fault != MemberNameFault::kNone) {
      walk.damage = named + ": the stub refuses this name (" + FaultText(fault) + ")";
      return;
    }
    if (member.name.find_first_of("/\\") != std::string::npos) {
      walk.damage = named + ": the stub writes every member into one directory and cannot create it";
      return;
    }
    uint32_t next = 0;
    const uint32_t dataStart = offset + kTarBlockSize;
    if (!ParseTarSize(block, member.size) || !NextTarHeaderOffset(dataStart, member.size, next)) {
      walk.damage = named + ": the size field is out of range";
      return;
    }
    if (member.size > size - dataStart) {
      walk.damage = named + ": its " + std::to_string(member.size) + " bytes run past the end of the archive";
      return;
    }
    if (!setupSeen && IsSetupProgramName(member.name)) {
      setupSeen = true;
      if (SameFileName(member.name, kSelfCopyNameNarrow)) {
        walk.setupProblem = "the setup program would be '" + member.name +
                            "', which the stub refuses: its copy of itself replaces that member";
      } else {
        walk.setupMember = walk.members.size();
      }
    }
    walk.members.push_back(std::move(member));
    if (next >= size) {
      walk.damage = "the archive ends without an end marker (after " + named + ")";
      return;
    }
    offset = next;
  }
}

}  // namespace

ArchiveWalk WalkArchive(uint32_t size, const ArchiveBlockReader& readBlock) {
  ArchiveWalk walk;
  Walk(size, readBlock, walk);
  if (walk.Damaged()) walk.setupProblem.clear();
  return walk;
}
