#include "lzma_stage.h"

#include "lzma_decoder_state.h"

bool DecodeLzmaStage(const uint8_t* payload, uint32_t length, const ByteAllocator& allocator,
                     HeapBuffer& filtered) {
  filtered.Reset();
  if (length < kLzmaHeaderSize) return false;

  bool decoded = false;
  {
    DecoderState state(allocator);
    if (!state.Allocate(payload)) return false;
    LzmaDec_Init(state.Decoder());

    // Only the lower half of the 64-bit size field counts.
    const uint32_t declaredSize = ReadLe32(payload + kLzmaSizeFieldOffset);
    if (!filtered.Allocate(allocator, declaredSize)) return false;

    SizeT produced = declaredSize;
    SizeT consumed = length - kLzmaHeaderSize;
    ELzmaStatus status;
    const SRes result = LzmaDec_DecodeToBuf(state.Decoder(), filtered.Data(), &produced,
                                            payload + kLzmaHeaderSize, &consumed,
                                            LZMA_FINISH_END, &status);
    // SZ_OK alone does not mean the stream ended at D bytes. Input that runs
    // out, or an end marker, before D bytes also gives SZ_OK and leaves the
    // rest of the block unwritten. And at D bytes, when the input left over
    // is too short to hold one more whole symbol, the end check gives up with
    // "needs more input" instead of a data error, although the stream goes
    // on past D. Only the two finished states mean it ended right there.
    decoded = result == SZ_OK && produced == declaredSize &&
              (status == LZMA_STATUS_FINISHED_WITH_MARK || status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK);
  }  // Probability table and dictionary are released here, before the check.
  if (!decoded) filtered.Reset();
  return decoded;
}
