// The decoder's allocations in the current LZMA SDK: a table of 1984
// probabilities plus 768 per literal context, and a dictionary rounded up to
// 4 KiB (1 MiB from 4 MiB on, 4 MiB from 1 GiB on).
#include "LzmaDec.h"
#include "lzma_stage.h"
#include "payload_layout.h"

uint64_t LzmaDecoderHeap(const uint8_t* properties) {
  CLzmaProps props;
  if (LzmaProps_Decode(&props, properties, kLzmaPropertiesSize) != SZ_OK) return 0;
  const uint64_t probabilities = 1984 + (uint64_t{0x300} << (props.lc + props.lp));
  const uint64_t dictionary = props.dicSize;
  uint64_t mask = (1u << 12) - 1;
  if (dictionary >= (1u << 30)) {
    mask = (1u << 22) - 1;
  } else if (dictionary >= (1u << 22)) {
    mask = (1u << 20) - 1;
  }
  // On a 32-bit build the SDK keeps the unrounded size where rounding wraps.
  uint64_t rounded = (dictionary + mask) & ~mask;
  if (sizeof(SizeT) == 4 && rounded > UINT32_MAX) rounded = dictionary;
  return probabilities * sizeof(CLzmaProb) + rounded;
}
