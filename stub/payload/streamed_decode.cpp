#include "streamed_decode.h"

#include "decode_payload.h"
#include "lzma_decoder_state.h"

bool DecodesInMemory(const uint8_t* payload, uint32_t length) {
  if (length < kLzmaHeaderSize) return true;
  return ReadLe32(payload + kLzmaSizeFieldOffset) <= kInMemoryDeclaredSizeLimit;
}

bool StreamLzmaStage(const uint8_t* payload, uint32_t length, const ByteAllocator& allocator,
                     const ByteWriter& out, uint32_t dictionaryLimit) {
  if (length < kLzmaHeaderSize) return false;
  uint8_t properties[kLzmaPropertiesSize];
  for (uint32_t i = 0; i < kLzmaPropertiesSize; ++i) properties[i] = payload[i];
  if (dictionaryLimit != 0 && ReadLe32(properties + 1) > dictionaryLimit) {
    // The decoder checks every distance against the dictionary size it was
    // given, so a smaller one turns a reference past it into a data error.
    WriteLe32(properties + 1, dictionaryLimit);
  }
  DecoderState state(allocator);
  if (!state.Allocate(properties)) return false;
  CLzmaDec* decoder = state.Decoder();
  LzmaDec_Init(decoder);

  const uint32_t declaredSize = ReadLe32(payload + kLzmaSizeFieldOffset);
  const uint8_t* input = payload + kLzmaHeaderSize;
  SizeT inputLeft = length - kLzmaHeaderSize;
  uint32_t outputLeft = declaredSize;
  // The loop of LzmaDec_DecodeToBuf, with each stretch of the dictionary
  // handed to `out` instead of copied to a buffer: the last stretch is decoded
  // with LZMA_FINISH_END, every earlier one with LZMA_FINISH_ANY.
  for (;;) {
    if (decoder->dicPos == decoder->dicBufSize) decoder->dicPos = 0;
    const SizeT start = decoder->dicPos;
    SizeT limit;
    ELzmaFinishMode mode;
    if (outputLeft > decoder->dicBufSize - start) {
      limit = decoder->dicBufSize;
      mode = LZMA_FINISH_ANY;
    } else {
      limit = start + outputLeft;
      mode = LZMA_FINISH_END;
    }
    SizeT consumed = inputLeft;
    ELzmaStatus status;
    const SRes result = LzmaDec_DecodeToDic(decoder, limit, input, &consumed, mode, &status);
    input += consumed;
    inputLeft -= consumed;
    const SizeT produced = decoder->dicPos - start;
    if (produced != 0 && !out.write(out.context, decoder->dic + start, static_cast<uint32_t>(produced))) {
      return false;
    }
    outputLeft -= static_cast<uint32_t>(produced);
    if (result != SZ_OK) return false;
    if (outputLeft == 0) {
      // As in DecodeLzmaStage: only the two finished states mean the stream
      // ended right at the declared size.
      return status == LZMA_STATUS_FINISHED_WITH_MARK || status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK;
    }
    // Input used up, or an end marker, before the declared size.
    if (produced == 0) return false;
  }
}

int32_t DecodePayloadStreamed(const uint8_t* payload, uint32_t length, const ByteWriter& scratchOut,
                              const ByteReader& scratchIn, const ByteWriter& archiveOut,
                              const ByteAllocator& allocator) {
  if (!StreamLzmaStage(payload, length, allocator, scratchOut)) return kPayloadLzmaFailed;

  const uint32_t declaredSize = ReadLe32(payload + kLzmaSizeFieldOffset);
  uint8_t header[kStreamHeaderSize];
  if (declaredSize < kStreamHeaderSize) return kPayloadBcj2Failed;
  if (!scratchIn.read(scratchIn.context, 0, header, kStreamHeaderSize)) return kPayloadLzmaFailed;
  FilteredLayout layout;
  // Reads the header alone; the size only bounds the streams.
  if (!ReadFilteredLayout(header, declaredSize, layout)) return kPayloadBcj2Failed;

  bool ioFailed = false;
  if (!StreamBcj2Stage(layout, scratchIn, archiveOut, allocator, ioFailed)) {
    return ioFailed ? kPayloadLzmaFailed : kPayloadBcj2Failed;
  }
  return kPayloadDecoded;
}
