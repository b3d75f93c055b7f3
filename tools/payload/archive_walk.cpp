/*
 * Walks a tar archive header by header as the stub extracts it, stopping at the first problem and
 * describing it in walk.damage. Blocks come only through readBlock. Member data is compared either
 * by the caller's sameData or by reading blocks back, so no archive needs to be held. Alongside
 * the member list it tracks which file each member lands on under Windows name rules. This reports
 * a clash and follows whose bytes end up in the setup program's file. The first program-named
 * member is taken as the setup program.
 */
#include "archive_walk.h"

#include <cstring>
#include <map>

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

// True when the data of members `a` and `b`, both inside the `size` bytes of
// the archive, are the same bytes.
bool SameData(const PayloadMember& a, const PayloadMember& b, uint32_t size, const ArchiveBlockReader& readBlock) {
  if (a.size != b.size) return false;
  uint8_t one[kTarBlockSize], other[kTarBlockSize];
  for (uint32_t done = 0; done < a.size; done += kTarBlockSize) {
    // A last block cut short by the archive's end cannot be read whole.
    if (size - a.dataOffset - done < kTarBlockSize || size - b.dataOffset - done < kTarBlockSize) return false;
    readBlock(a.dataOffset + done, one);
    readBlock(b.dataOffset + done, other);
    // Only the member's own bytes in its last block are compared, not padding: a 700-byte member
    // compares 512 bytes, then 188.
    const uint32_t length = a.size - done < kTarBlockSize ? a.size - done : kTarBlockSize;
    if (std::memcmp(one, other, length) != 0) return false;
  }
  return true;
}

void Walk(uint32_t size, const ArchiveBlockReader& readBlock, const MemberDataComparer& sameData,
          ArchiveWalk& walk) {
  uint8_t block[kTarBlockSize];
  uint32_t offset = 0;
  bool setupSeen = false;
  // For each file the members are written to, the member written last.
  std::map<std::string, size_t> lastWriter;
  for (;;) {
    const std::string where = "member " + std::to_string(walk.members.size() + 1);
    // offset is at most size here, since it becomes next only when next < size, so this cannot
    // wrap.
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
    // dataStart is at most size because a whole header fitted before it, so this form avoids
    // overflow.
    if (member.size > size - dataStart) {
      walk.damage = named + ": its " + std::to_string(member.size) + " bytes run past the end of the archive";
      return;
    }
    member.dataOffset = dataStart;
    const size_t index = walk.members.size();
    // Names that Windows takes for one file share one key, and so one entry.
    const auto earlier = lastWriter.find(WindowsFileNameKey(member.name));
    if (earlier != lastWriter.end()) {
      const PayloadMember& previous = walk.members[earlier->second];
      // Only other content counts as a clash; rewriting a file with identical bytes is not
      // reported.
      const bool same = sameData ? sameData(previous, member) : SameData(previous, member, size, readBlock);
      if (!same) {
        if (walk.nameClash.empty()) {
          walk.nameClash = named + " is written to the file of member " + std::to_string(earlier->second + 1) +
                           " '" + previous.name + "' (Windows ignores letter case and trailing dots and blanks) "
                           "with other content; the stub keeps the later one";
        }
        // When the later writer lands on the setup program's file, the stub runs its bytes, so
        // setupContentMember moves to it.
        if (walk.setupMember && SameFileName(member.name, walk.members[*walk.setupMember].name)) {
          walk.setupContentMember = index;
        }
      }
      // The entry follows the newest writer, so a third member is compared with the second, not
      // the first.
      earlier->second = index;
    } else {
      lastWriter.emplace(WindowsFileNameKey(member.name), index);
    }
    // Only the first program-named member decides. If it carries the self-copy's name, setupSeen
    // still blocks any later choice.
    if (!setupSeen && IsSetupProgramName(member.name)) {
      setupSeen = true;
      if (SameFileName(member.name, kSelfCopyNameNarrow)) {
        walk.setupProblem = "the setup program would be '" + member.name +
                            "', which the stub refuses: its copy of itself replaces that member";
      } else {
        walk.setupMember = index;
        walk.setupContentMember = index;
      }
    }
    walk.members.push_back(std::move(member));
    // A next header at or past the end leaves no room for an end marker.
    if (next >= size) {
      walk.damage = "the archive ends without an end marker (after " + named + ")";
      return;
    }
    offset = next;
  }
}

}  // namespace

ArchiveWalk WalkArchive(uint32_t size, const ArchiveBlockReader& readBlock, const MemberDataComparer& sameData) {
  ArchiveWalk walk;
  Walk(size, readBlock, sameData, walk);
  // Damage already explains the failure, so a setup problem is not reported beside it.
  if (walk.Damaged()) walk.setupProblem.clear();
  return walk;
}
