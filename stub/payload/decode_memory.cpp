/*
 * Works out each decode stage's heap from the 13-byte LZMA header, on the same in-memory or
 * streamed path that DecodesInMemory picks.
 */
#include "decode_memory.h"

#include "lzma_stage.h"
#include "payload_layout.h"
#include "streamed_decode.h"

namespace {
// The properties byte packs lc, lp and pb with 9, 5 and 5 possible values, so 225 and above are
// invalid.
constexpr uint8_t kLzmaPropertiesLimit = 9 * 5 * 5;
}  // namespace

std::optional<DecodeMemory> PayloadDecodeMemory(const uint8_t* payload, uint32_t length,
                                                std::optional<uint32_t> archiveSize) {
  if (length < kLzmaHeaderSize || payload[0] >= kLzmaPropertiesLimit) return std::nullopt;
  DecodeMemory memory;
  memory.inMemory = DecodesInMemory(payload, length);
  const uint64_t decoder = LzmaDecoderHeap(payload);
  if (memory.inMemory) {
    const uint64_t filtered = ReadLe32(payload + kLzmaSizeFieldOffset);
    memory.lzmaStage = filtered + decoder;
    // Without N the BCJ2 figure stays empty, and Peak falls back to the LZMA stage.
    if (archiveSize) memory.bcj2Stage = filtered + *archiveSize;
  } else {
    memory.lzmaStage = decoder;
    // An empty archive allocates no windows, since the BCJ2 stage returns before allocating.
    memory.bcj2Stage = archiveSize && *archiveSize == 0 ? 0 : kStreamedBcj2BufferSize;
  }
  return memory;
}
