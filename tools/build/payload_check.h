// The check `stubkit build` runs on every payload before it goes into a stub:
// the stub's own decoder, then the archive walked the way the stub walks it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PayloadSummary {
  uint32_t archiveSize = 0;
  size_t memberCount = 0;
  std::string setupProgram;  // the first member the stub would run
};

// Decodes `payload` with the stub's decoder (LZMA, then BCJ2) and reads the
// tar archive's headers up to the end marker with the stub's rules.
// Returns what the stub would find. Throws ToolError saying what the stub
// would stumble on: a payload that does not decode, a header the stub
// refuses, a member name it would not write, data or headers past the
// archive's end, no end marker, or no member it would run as the setup
// program; and a member name that `stubkit payload` refuses (MemberNameProblem:
// the self-copy's name, for one, whose member the stub would overwrite).
// A payload too large for the stub's in-memory decode is decoded as the stub
// decodes it then: streamed through unnamed temporary files in $TMPDIR (or
// /tmp), in memory bounded by the dictionary.
PayloadSummary CheckPayload(const std::vector<uint8_t>& payload);
