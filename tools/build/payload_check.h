// The check `stubkit build` runs on every payload before it goes into a stub:
// the stub's own decoder, then the archive walked the way the stub walks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct PayloadSummary {
  uint32_t archiveSize = 0;
  size_t memberCount = 0;
  std::string setupProgram;  // the first member the stub would run
};

// Decodes `payload` with the stub's decoder (LZMA, then BCJ2) and walks the
// tar archive as the stub's extraction does (WalkArchive, which `stubkit
// inspect` reports from). Returns what the stub would find. Throws ToolError
// saying which member and what the stub would stumble on, and what to do: a
// payload that does not decode, an archive the stub could not extract (see
// WalkArchive), no member it would run as the setup program, or a member name
// that `stubkit payload` refuses (MemberNameProblem: the self-copy's name,
// for one, whose member the stub would overwrite).
// A small payload (a filtered archive up to kCheckInMemoryLimit) is decoded in
// memory, on the stub's path for it. A larger one is decoded as the stub
// decodes one too large for memory: streamed through unnamed temporary files
// in $TMPDIR (or /tmp), in memory bounded by the dictionary; the stub decodes
// payloads up to 128 MiB in memory with the same LZMA decoder and a BCJ2
// decoder that accepts the same streams. Either way the check's memory stays
// below about 80 MiB whatever the payload.
// `consumed` (may be empty) is called after each piece of the streamed decode,
// when the caller may drop the pages of a mapped payload that were read.
PayloadSummary CheckPayload(const uint8_t* payload, size_t size, const std::function<void()>& consumed = {});
inline PayloadSummary CheckPayload(const std::vector<uint8_t>& payload) {
  return CheckPayload(payload.data(), payload.size());
}

// Filtered archives up to this size are checked in memory (the filtered
// archive and the archive at once, plus the dictionary).
constexpr uint32_t kCheckInMemoryLimit = 32u << 20;
