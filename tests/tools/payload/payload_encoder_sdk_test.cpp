// The payload encoder against the current LZMA SDK's decoders: LzmaDec and the
// streaming Bcj2Dec, which report exactly how much of each stream they used.
#include <gtest/gtest.h>

#include <cstdlib>

#include "byte_order.h"
#include "encoder_cases.h"
#include "payload_encoder.h"

extern "C" {
#include "Bcj2.h"
#include "LzmaDec.h"
}

namespace {

// The SDK takes an allocator object; these forward to malloc and free and ignore the object
// pointer.
void* Alloc(ISzAllocPtr, size_t size) { return std::malloc(size); }
void Free(ISzAllocPtr, void* address) { std::free(address); }
const ISzAlloc kAlloc = {Alloc, Free};

class RoundTripSdk : public testing::TestWithParam<EncoderCase> {};

// The current SDK decoders report how much of each input they consumed, so every stream, not only
// the output, must be used exactly to its end.
TEST_P(RoundTripSdk, EveryStreamIsUsedToItsLastByte) {
  const EncoderCase& c = GetParam();
  const std::vector<uint8_t> payload = EncodePayload(c.data.data(), c.data.size());
  ASSERT_GE(payload.size(), kLzmaHeaderSize);

  // Bytes 5 to 12 of the header hold the 64-bit uncompressed size; the upper half must be zero, so
  // the lower half sizes the buffer.
  const uint32_t declared = ReadLe32(&payload[5]);
  ASSERT_EQ(ReadLe32(&payload[9]), 0u);
  std::vector<uint8_t> filtered(declared);
  SizeT outSize = filtered.size();
  SizeT inSize = payload.size() - kLzmaHeaderSize;
  ELzmaStatus status;
  // Decodes with an exact output size; MAYBE_FINISHED_WITHOUT_MARK means the stream ended by size
  // rather than by an end marker.
  ASSERT_EQ(LzmaDecode(filtered.data(), &outSize, payload.data() + kLzmaHeaderSize, &inSize, payload.data(),
                       LZMA_PROPS_SIZE, LZMA_FINISH_END, &status, &kAlloc),
            SZ_OK);
  EXPECT_EQ(outSize, filtered.size());
  EXPECT_EQ(inSize, payload.size() - kLzmaHeaderSize);
  EXPECT_EQ(status, LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK);

  ASSERT_GE(filtered.size(), kStreamHeaderSize);
  // The filtered data starts with the archive size and the four stream sizes, each a little-endian
  // 32-bit word, and the streams follow back to back in that order.
  const uint32_t n = ReadLe32(&filtered[0]);
  uint32_t sizes[BCJ2_NUM_STREAMS];
  for (int i = 0; i < BCJ2_NUM_STREAMS; ++i) sizes[i] = ReadLe32(&filtered[4 + 4 * static_cast<size_t>(i)]);

  CBcj2Dec dec;
  Bcj2Dec_Init(&dec);
  const uint8_t* at = filtered.data() + kStreamHeaderSize;
  for (int i = 0; i < BCJ2_NUM_STREAMS; ++i) {
    dec.bufs[i] = at;
    dec.lims[i] = at + sizes[i];
    at += sizes[i];
  }
  // The four sizes must add up to exactly the rest of the buffer.
  ASSERT_EQ(at, filtered.data() + filtered.size());
  std::vector<uint8_t> archive(n);
  dec.dest = archive.data();
  dec.destLim = archive.data() + archive.size();
  ASSERT_EQ(Bcj2Dec_Decode(&dec), SZ_OK);

  EXPECT_EQ(dec.dest, dec.destLim);
  for (int i = 0; i < BCJ2_NUM_STREAMS; ++i) EXPECT_EQ(dec.bufs[i], dec.lims[i]) << "stream " << i;
  EXPECT_TRUE(Bcj2Dec_IsMaybeFinished(&dec));
  EXPECT_EQ(archive, c.data);
}

INSTANTIATE_TEST_SUITE_P(Cases, RoundTripSdk, testing::ValuesIn(EncoderCases()),
                         [](const testing::TestParamInfo<EncoderCase>& param) { return TestNameFor(param.param); });

}  // namespace
