// The decoder's allocations in LZMA SDK 9.22: a table of 1846 probabilities
// plus 768 per literal context, and a dictionary of exactly the decoded size.
#include "LzmaDec.h"
#include "lzma_stage.h"
#include "payload_layout.h"

uint64_t LzmaDecoderHeap(const uint8_t* properties) {
  CLzmaProps props;
  if (LzmaProps_Decode(&props, properties, kLzmaPropertiesSize) != SZ_OK) return 0;
  const uint64_t probabilities = 1846 + (uint64_t{0x300} << (props.lc + props.lp));
  return probabilities * sizeof(CLzmaProb) + props.dicSize;
}
