// What the stub's extraction makes of a decoded payload archive: the members
// it writes, the program it runs, and where it would stop. `stubkit inspect`
// reports it; `stubkit build` refuses a payload that the stub could not
// extract or run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct PayloadMember {
  std::string name;  // the name field's bytes, as the stub reads them
  uint32_t size = 0;
  uint32_t dataOffset = 0;  // where its data begins in the archive
};

struct ArchiveWalk {
  std::vector<PayloadMember> members;  // those the stub would write, in order
  std::optional<size_t> setupMember;   // index in `members` of the program the stub runs
  // Index in `members` of the member whose bytes the stub really starts: the
  // last one that changed the content of the setup program's file. Later
  // members whose names Windows maps to the same file (SameFileName)
  // overwrite it, so this may differ from setupMember; a repeat with the
  // same bytes leaves it. Set whenever setupMember is.
  std::optional<size_t> setupContentMember;
  // The first member that Windows writes over an earlier member's file with
  // other content, in a sentence naming both; empty when every repeated file
  // name carries the same bytes each time (as real payloads repeat members).
  std::string nameClash;
  // Why the stub would start no setup program although the archive can be
  // extracted (no member named like a program, or the first one carries the
  // self-copy's name); empty when setupMember is set or the archive is damaged.
  std::string setupProblem;
  bool endMarker = false;  // the archive's end marker was reached
  // Why the stub's extraction fails, in a sentence naming the member (by
  // number and name) and the fault; empty when every member up to the end
  // marker can be written.
  std::string damage;

  bool Damaged() const { return !damage.empty(); }
};

// Copies the kTarBlockSize bytes at `offset` (a block inside the archive) to
// `block`. May throw when the archive cannot be read; WalkArchive passes that on.
using ArchiveBlockReader = std::function<void(uint32_t offset, uint8_t* block)>;

// True when the data of two members, both inside the archive, are the same bytes.
using MemberDataComparer = std::function<bool(const PayloadMember& a, const PayloadMember& b)>;

// Walks the `size` bytes of a tar archive header by header with the stub's
// rules (ustar magic, its name rules, one directory for every member, sizes
// inside the archive, an end marker) and stops where its extraction would
// fail. A member written to the file of an earlier one is compared with that
// one's data: through `sameData` when given, otherwise by reading both
// through `readBlock` (each byte of the archive is read at most twice more).
// Throws nothing of its own, whatever the bytes.
ArchiveWalk WalkArchive(uint32_t size, const ArchiveBlockReader& readBlock,
                        const MemberDataComparer& sameData = nullptr);
