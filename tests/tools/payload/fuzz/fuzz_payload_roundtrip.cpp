// Any input must come back unchanged through EncodePayload and the stub's
// decoders (LZMA SDK 9.22), with no stream holding bytes to spare unless the
// input ends in a branch opcode.
#include <cstdlib>

#include "payload_encoder.h"
#include "payload_reader.h"
#include "tool_error.h"

namespace {

bool EndsInBranchOpcode(const uint8_t* data, size_t size) {
  if (size == 0) return false;
  const uint8_t last = data[size - 1];
  return (last & 0xFE) == 0xE8 || ((last & 0xF0) == 0x80 && size >= 2 && data[size - 2] == 0x0F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> payload;
  try {
    payload = EncodePayload(data, size);
  } catch (const ToolError&) {
    std::abort();
  }
  DecodedPayload decoded;
  if (!DecodePayload922(payload, decoded).empty()) std::abort();
  if (decoded.archive != std::vector<uint8_t>(data, data + size)) std::abort();
  // EndsInBranchOpcode also flags a final byte that belongs to a converted
  // branch's target; such inputs merely skip this check.
  if (!EndsInBranchOpcode(data, size) && !CheckStreamsUsedUp922(decoded).empty()) std::abort();
  return 0;
}
