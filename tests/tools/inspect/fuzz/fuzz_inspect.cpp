// libFuzzer target for stubkit inspect's parsing. The first input byte picks
// what the rest is:
//   0: a whole PE file, inspected and formatted in both forms;
//   1: a payload resource, listed;
//   2: a version resource;
//   3: a file whose certificate table starts at offset 12 (the checksum at 0,
//      the security entry at 4), for the Authenticode reading.
// Payload decoding takes memory from an allocator with a small limit, so huge
// declared sizes take the refused-allocation path.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "authenticode.h"
#include "file_inspection.h"
#include "inspection_report.h"
#include "json_writer.h"
#include "payload_listing.h"
#include "tool_error.h"
#include "tracking_allocator.h"
#include "version_strings.h"

namespace {

constexpr size_t kMemoryLimit = size_t{4} << 20;

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckListing(const PayloadListing& listing) {
  if (listing.setupMember) Require(*listing.setupMember < listing.members.size());
  Require(!(listing.endMarker && listing.Damaged()));
  if (listing.memory && listing.memory->bcj2Stage) Require(listing.archiveSize.has_value());
}

void FuzzImage(const std::vector<uint8_t>& file) {
  TrackingAllocator allocator(TrackingAllocator::kNever, kMemoryLimit);
  try {
    const FileInspection inspection = InspectImage(file, allocator.Allocator());
    if (inspection.payload) CheckListing(*inspection.payload);
    // Whatever the file holds, the JSON stays valid UTF-8.
    Require(IsValidUtf8(FormatInspectionJson(inspection)));
    FormatInspectionText(inspection);
  } catch (const ToolError&) {
    // Not a PE image: the command reports it and exits with 1.
  }
  Require(allocator.Held() == 0);
}

void FuzzPayload(const std::vector<uint8_t>& payload) {
  TrackingAllocator allocator(TrackingAllocator::kNever, kMemoryLimit);
  CheckListing(InspectPayload(payload.data(), static_cast<uint32_t>(payload.size()), allocator.Allocator()));
  Require(allocator.Held() == 0);
}

void FuzzSignature(const std::vector<uint8_t>& file) {
  if (file.size() < 12) return;
  AuthenticodeLayout layout;
  layout.checksumOffset = 0;
  layout.securityEntryOffset = 4;
  layout.tableOffset = 12;
  layout.tableSize = static_cast<uint32_t>(file.size() - 12);
  const SignatureReport report = InspectSignature(file, layout);
  if (report.DigestMatches()) Require(report.problem.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size - 1 > UINT32_MAX) return 0;
  const std::vector<uint8_t> rest(data + 1, data + size);
  switch (data[0] % 4) {
    case 0: FuzzImage(rest); break;
    case 1: FuzzPayload(rest); break;
    case 2: ReadVersionStrings(rest.data(), rest.size()); break;
    case 3: FuzzSignature(rest); break;
  }
  return 0;
}
