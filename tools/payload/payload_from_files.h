// Building a payload from the publisher's files: what `stubkit payload` and
// `stubkit build` share, with the same rules and messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "streamed_encoder.h"

struct PayloadMemberInfo {
  std::string name;  // the member's name in the archive
  uint64_t size = 0;
};

struct BuiltPayload {
  std::vector<PayloadMemberInfo> members;  // in archive order
  size_t setupIndex = 0;  // the member the stub runs
  uint64_t archiveSize = 0;
  uint64_t payloadSize = 0;
  uint32_t crc = 0;  // CRC-32 of the payload, for its check record
};

// The file that a [NAME=]FILE spec names: what follows the first '=', or the
// whole spec without one.
std::string SpecFilePath(const std::string& spec);

// Packs the files named by `specs` ([NAME=]FILE each, in order) into a tar
// archive and encodes it (see `stubkit payload --help` for the rules),
// streamed: the payload's bytes go to `out` in order, and memory stays bounded
// whatever the files' sizes. The BCJ2 streams are spilled to unnamed
// temporary files in `temporaryDirectory`. `settings` picks quick LZMA settings
// or a second thread; the bytes are the same for any number of threads.
// Progress goes to stderr when it is a terminal, warnings as
// "stubkit <command>: warning: ...".
// Throws ToolError with the complete message when a name breaks the rules,
// two names are one file on Windows (SameFileName) but their files differ, a
// file cannot be read or is too large, no member can be the setup program, the
// archive would be too large, or a temporary file cannot be written; rethrows
// what `out` throws; std::bad_alloc when memory runs out.
BuiltPayload BuildPayloadFromFiles(const std::vector<std::string>& specs, const std::string& command,
                                   const std::function<void(const uint8_t* data, size_t size)>& out,
                                   const std::string& temporaryDirectory, const EncoderSettings& settings);

// Reads the value of --threads: a decimal number from 1 to 9999 (anything
// above 2 works as 2). Returns false for anything else.
bool ParseThreadCount(const std::string& text, unsigned& threads);

// The help lines of --fast and --threads, which `stubkit payload` and
// `stubkit build` share.
extern const char kEncoderOptionsHelp[];

// Prints the member table and the summary line of `--list` on stdout.
void PrintPayloadListing(const BuiltPayload& built, const std::string& output);
