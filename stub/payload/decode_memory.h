// The heap the stub's decode of a payload holds at once, worked out from the
// payload's header without decoding it.
#pragma once

#include <cstdint>
#include <optional>

struct DecodeMemory {
  // The way the stub decodes the payload (DecodesInMemory): in memory, or
  // streamed through a scratch file.
  bool inMemory = true;
  // Held during the LZMA stage: in memory, the filtered archive (the declared
  // size) beside the decoder's table and dictionary; streamed, the decoder's
  // table and dictionary alone.
  uint64_t lzmaStage = 0;
  // Held during the BCJ2 stage: in memory, the filtered archive and the
  // archive (N, from the stream header), so unknown until N is; streamed,
  // the fixed windows (none for an empty archive).
  std::optional<uint64_t> bcj2Stage;

  // The larger of the two stages (the LZMA stage's while the other is unknown).
  uint64_t Peak() const { return bcj2Stage && *bcj2Stage > lzmaStage ? *bcj2Stage : lzmaStage; }
};

// What decoding `payload` (`length` bytes; only its 13-byte LZMA header is
// read) takes, on the path the stub chooses for it. `archiveSize` is N from
// the stream header once known. Empty when the header is too short or its
// properties byte is 225 or more: the decode then fails before allocating.
// The figures are exact for a payload that decodes: the peak a counting
// allocator sees during DecodePayload or DecodePayloadStreamed.
std::optional<DecodeMemory> PayloadDecodeMemory(const uint8_t* payload, uint32_t length,
                                                std::optional<uint32_t> archiveSize = std::nullopt);
