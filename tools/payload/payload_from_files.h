// Building a payload from the publisher's files: what `stubkit payload` and
// `stubkit build` share, with the same rules and messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PayloadMemberInfo {
  std::string name;  // the member's name in the archive
  uint64_t size = 0;
};

struct BuiltPayload {
  std::vector<uint8_t> bytes;  // the payload resource
  std::vector<PayloadMemberInfo> members;  // in archive order
  size_t setupIndex = 0;  // the member the stub runs
  size_t archiveSize = 0;
};

// Packs the files named by `specs` ([NAME=]FILE each, in order) into a tar
// archive and encodes it (see `stubkit payload --help` for the rules).
// Warnings (a later member of the same name with other content) go to stderr
// as "stubkit <command>: warning: ...".
// Throws ToolError with the complete message when a name breaks the rules, a
// file cannot be read or is too large, no member can be the setup program, or
// the archive would be too large; std::bad_alloc when memory runs out.
BuiltPayload BuildPayloadFromFiles(const std::vector<std::string>& specs, const std::string& command);

// Prints the member table and the summary line of `--list` on stdout.
void PrintPayloadListing(const BuiltPayload& built, const std::string& output);
