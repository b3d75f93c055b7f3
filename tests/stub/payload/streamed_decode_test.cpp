// The streamed decode (through a scratch file, in bounded memory) against the
// in-memory decode: same result code and same archive for the same payload,
// good or damaged; failures of its reads, writes and allocations; its memory.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode_memory.h"
#include "decode_payload.h"
#include "lzma_stage.h"
#include "payload_encoder.h"
#include "streamed_decode.h"
#include "test_data.h"
#include "tracking_allocator.h"

namespace {

using Bytes = std::vector<uint8_t>;

void PutLe32(Bytes& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

Bytes Filtered(const std::string& archive, int64_t archiveSizeChange = 0) {
  return MakeFilteredArchive(Bcj2Encode(reinterpret_cast<const uint8_t*>(archive.data()), archive.size()),
                             static_cast<uint32_t>(archive.size() + archiveSizeChange));
}

Bytes Compress(const Bytes& filtered, uint32_t dictionary) {
  LzmaOptions options;
  options.dictionarySize = dictionary;
  return LzmaAloneEncode(filtered.data(), filtered.size(), options);
}

// A file in memory: appended to by the writer, read at offsets by the
// reader. Either side fails once `failAfter` bytes would be passed.
struct MemoryFile {
  Bytes bytes;
  size_t failWritesAfter = static_cast<size_t>(-1);
  size_t failReadsAfter = static_cast<size_t>(-1);
  size_t read = 0;

  static bool Write(void* context, const uint8_t* data, uint32_t size) {
    auto* self = static_cast<MemoryFile*>(context);
    if (size > self->failWritesAfter - self->bytes.size()) return false;
    self->bytes.insert(self->bytes.end(), data, data + size);
    return true;
  }
  static bool Read(void* context, uint64_t offset, uint8_t* data, uint32_t size) {
    auto* self = static_cast<MemoryFile*>(context);
    if (offset > self->bytes.size() || size > self->bytes.size() - offset) return false;
    if (size > self->failReadsAfter - self->read) return false;
    std::copy_n(self->bytes.begin() + static_cast<ptrdiff_t>(offset), size, data);
    self->read += size;
    return true;
  }
  ByteWriter Writer() { return {Write, this}; }
  ByteReader Reader() { return {Read, this}; }
};

struct Streamed {
  int32_t result;
  Bytes archive;
  size_t peak;
};

Streamed DecodeStreamed(const Bytes& payload, MemoryFile scratch = {}, MemoryFile archive = {}) {
  TrackingAllocator tracker;
  Streamed out;
  out.result = DecodePayloadStreamed(payload.data(), static_cast<uint32_t>(payload.size()), scratch.Writer(),
                                     scratch.Reader(), archive.Writer(), tracker.Allocator());
  EXPECT_EQ(tracker.Held(), 0u);
  out.archive = archive.bytes;
  out.peak = tracker.Peak();
  return out;
}

TEST(StreamedDecode, AgreesWithTheInMemoryDecode) {
  // Small dictionaries make the LZMA stage wrap round many times.
  const std::string code = X86LikeCode(400000, 21);
  const Bytes filtered = Filtered(code);
  const Bytes good = Compress(filtered, 1u << 12);
  ASSERT_GT(filtered.size(), 50u * 4096);
  auto with = [](Bytes payload, size_t offset, uint32_t value) {
    PutLe32(payload, offset, value);
    return payload;
  };
  auto flipped = [](Bytes payload, size_t offset) {
    payload[offset] ^= 0x10;
    return payload;
  };
  auto header = [&](size_t field, uint32_t value) {
    Bytes changed = filtered;
    PutLe32(changed, 4 * field, value);
    return Compress(changed, 1u << 16);
  };
  const uint32_t declared = static_cast<uint32_t>(filtered.size());
  const struct {
    const char* what;
    Bytes payload;
  } cases[] = {
      {"x86 code, 4 KiB dictionary", good},
      {"x86 code, dictionary as large as the data", Compress(filtered, 1u << 20)},
      {"incompressible data", Compress(Filtered(PatternData(300000, 22)), 1u << 13)},
      {"empty archive", Compress(Filtered(""), 1u << 12)},
      {"dictionary size field below 4096", with(good, 1, 100)},
      {"upper half of the size field set", with(good, 9, 0xFFFFFFFFu)},
      {"properties byte 225", [&] { Bytes p = good; p[0] = 225; return p; }()},
      {"too short for the LZMA header", Bytes(good.begin(), good.begin() + 12)},
      {"only the LZMA header", Bytes(good.begin(), good.begin() + 13)},
      {"LZMA data cut short", Bytes(good.begin(), good.end() - 50)},
      {"declared size one past the data", with(good, 5, declared + 1)},
      {"declared size below the data", with(good, 5, declared - 1000)},
      {"declared size below the stream header", with(good, 5, 10)},
      {"LZMA data damaged early", flipped(good, 40)},
      {"LZMA data damaged in the middle", flipped(good, good.size() / 2)},
      {"LZMA data damaged at the end", flipped(good, good.size() - 3)},
      {"archive size one past the streams", Compress(Filtered(code, +1), 1u << 16)},
      {"archive size below the streams", Compress(Filtered(code, -1000), 1u << 16)},
      {"main stream size one too long", header(1, ReadLe32(filtered.data() + 4) + 1)},
      {"call stream size cut to a ragged 3 bytes", header(2, 3)},
      {"range-coder size wraps the sum", header(4, 0xFFFFFFFFu)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeapBuffer inMemory;
    const int32_t expected = DecodePayload(c.payload.data(), static_cast<uint32_t>(c.payload.size()), inMemory);
    const Streamed streamed = DecodeStreamed(c.payload);
    EXPECT_EQ(streamed.result, expected);
    if (expected == kPayloadDecoded) {
      EXPECT_TRUE(std::equal(streamed.archive.begin(), streamed.archive.end(), inMemory.Data(),
                             inMemory.Data() + inMemory.Size()) &&
                  streamed.archive.size() == inMemory.Size());
    }
  }
}

TEST(StreamedDecode, LzmaStageReadInPiecesAgreesWithTheWholePayload) {
  // Incompressible data, so that the LZMA data spans several input windows
  // and symbols straddle their edges; cuts right at and next to an edge.
  const Bytes good = Compress(Filtered(PatternData(300000, 23)), 1u << 13);
  ASSERT_GT(good.size(), kLzmaHeaderSize + 3u * kStreamedInputWindow);
  const size_t edge = kLzmaHeaderSize + kStreamedInputWindow;
  auto cut = [&](size_t length) { return Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(length)); };
  auto flipped = [&](size_t offset) {
    Bytes payload = good;
    payload[offset] ^= 0x10;
    return payload;
  };
  const struct {
    const char* what;
    Bytes payload;
  } cases[] = {
      {"whole payload", good},
      {"small payload in one window", Compress(Filtered(X86LikeCode(20000, 5)), 1u << 12)},
      {"only the LZMA header", cut(kLzmaHeaderSize)},
      {"cut one byte before a window edge", cut(edge - 1)},
      {"cut at a window edge", cut(edge)},
      {"cut one byte after a window edge", cut(edge + 1)},
      {"cut one byte short", cut(good.size() - 1)},
      {"damaged across a window edge", flipped(edge)},
      {"one byte too many", [&] { Bytes p = good; p.push_back(0); return p; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t length = static_cast<uint32_t>(c.payload.size());
    MemoryFile whole, pieces, input{c.payload};
    TrackingAllocator tracker;
    const bool expected = StreamLzmaStage(c.payload.data(), length, tracker.Allocator(), whole.Writer());
    EXPECT_EQ(StreamLzmaStageFrom(input.Reader(), length, tracker.Allocator(), pieces.Writer()), expected);
    // On a failure how much came out before it is not part of the contract.
    if (expected) {
      EXPECT_EQ(pieces.bytes, whole.bytes);
    }
    EXPECT_EQ(tracker.Held(), 0u);
  }
  // A read that fails part way is a failure, and nothing stays allocated.
  MemoryFile input{good}, out;
  input.failReadsAfter = 2 * kStreamedInputWindow;
  TrackingAllocator tracker;
  EXPECT_FALSE(
      StreamLzmaStageFrom(input.Reader(), static_cast<uint32_t>(good.size()), tracker.Allocator(), out.Writer()));
  EXPECT_EQ(tracker.Held(), 0u);
}

TEST(StreamedDecode, WindowsRefillAcrossLargeStreams) {
  // More than a main window (1 MiB) and a side window (64 KiB) of each target
  // stream, so every stream is read in several pieces.
  const std::string code = X86LikeCode(6u << 20, 23);
  const Bcj2Streams streams = Bcj2Encode(reinterpret_cast<const uint8_t*>(code.data()), code.size());
  ASSERT_GT(streams.call.size(), 1u << 16);
  ASSERT_GT(streams.jump.size(), 1u << 16);
  const Bytes payload = EncodePayload(reinterpret_cast<const uint8_t*>(code.data()), code.size());
  const Streamed streamed = DecodeStreamed(payload);
  ASSERT_EQ(streamed.result, kPayloadDecoded);
  EXPECT_TRUE(streamed.archive == Bytes(code.begin(), code.end()));
  // Dictionary (8 MiB here), probability table and the fixed windows, not the data.
  const uint32_t dictionary = ReadLe32(payload.data() + 1);
  EXPECT_LT(streamed.peak, dictionary + (4u << 20));
}

TEST(StreamedDecode, FailedReadsWritesAndAllocationsAreFailures) {
  const std::string code = X86LikeCode(300000, 24);
  const Bytes payload = EncodePayload(reinterpret_cast<const uint8_t*>(code.data()), code.size());
  const struct {
    const char* what;
    size_t scratchWrites, scratchReads, archiveWrites;
  } cases[] = {
      {"scratch file full at once", 0, SIZE_MAX, SIZE_MAX},
      {"scratch file full partway", 100000, SIZE_MAX, SIZE_MAX},
      {"scratch file one byte short", Filtered(code).size() - 1, SIZE_MAX, SIZE_MAX},
      {"stream header unreadable", SIZE_MAX, 0, SIZE_MAX},
      {"streams unreadable partway", SIZE_MAX, 50000, SIZE_MAX},
      {"archive file full at once", SIZE_MAX, SIZE_MAX, 0},
      {"archive file one byte short", SIZE_MAX, SIZE_MAX, code.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFile scratch;
    scratch.failWritesAfter = c.scratchWrites;
    scratch.failReadsAfter = c.scratchReads;
    MemoryFile archive;
    archive.failWritesAfter = c.archiveWrites;
    EXPECT_EQ(DecodeStreamed(payload, scratch, archive).result, kPayloadLzmaFailed);
  }

  // Requests: probability table, dictionary, then the BCJ2 windows.
  for (size_t failAt = 0; failAt < 3; ++failAt) {
    SCOPED_TRACE(failAt);
    TrackingAllocator tracker(failAt);
    MemoryFile scratch, archive;
    EXPECT_EQ(DecodePayloadStreamed(payload.data(), static_cast<uint32_t>(payload.size()), scratch.Writer(),
                                    scratch.Reader(), archive.Writer(), tracker.Allocator()),
              kPayloadLzmaFailed);
    EXPECT_EQ(tracker.Held(), 0u);
  }
}

TEST(StreamedDecode, HugeArchiveSizeFailsWithoutAllocatingIt) {
  // The in-memory decode refuses this at its allocation; the streamed one
  // needs no such block and fails when the streams run out.
  const Bytes payload = Compress(Filtered(X86LikeCode(5000, 25), 0xFFFFFFF0u - 5000), 1u << 12);
  EXPECT_EQ(DecodeStreamed(payload).result, kPayloadBcj2Failed);
}

TEST(StreamedDecode, PathChoiceFollowsTheDeclaredSize) {
  Bytes payload(13, 0);
  payload[0] = 0x5D;
  const struct {
    uint32_t declared;
    bool inMemory;
  } cases[] = {{0, true}, {kInMemoryDeclaredSizeLimit, true}, {kInMemoryDeclaredSizeLimit + 1, false},
               {0xFFFFFFFFu, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    PutLe32(payload, 5, c.declared);
    EXPECT_EQ(DecodesInMemory(payload.data(), 13), c.inMemory);
  }
  EXPECT_TRUE(DecodesInMemory(payload.data(), 12));  // too short: refused on the in-memory path
}

// The figure inspect prints is the peak the decode's allocations really reach,
// on either path. The streamed decode runs here on small payloads; the figure
// for the streamed path comes from the same header with a declared size above
// the limit, which is all that chooses the path.
TEST(DecodeMemory, FiguresAreTheMeasuredPeaksOnBothPaths) {
  const std::string code = X86LikeCode(200000, 26);
  const Bytes filtered = Filtered(code);
  auto compress = [&](uint32_t dictionary, unsigned lc, unsigned lp) {
    LzmaOptions options;
    options.dictionarySize = dictionary;
    options.lc = lc;
    options.lp = lp;
    return LzmaAloneEncode(filtered.data(), filtered.size(), options);
  };
  Bytes smallField = compress(1u << 12, 3, 0);
  PutLe32(smallField, 1, 100);  // the decoder takes 4096 whatever the field says
  const struct {
    const char* what;
    Bytes payload;
  } cases[] = {
      {"4 KiB dictionary", compress(1u << 12, 3, 0)},
      {"dictionary field below 4096", smallField},
      {"8 MiB dictionary (above the BCJ2 windows)", compress(1u << 23, 3, 0)},
      {"lc 0 lp 0", compress(1u << 16, 0, 0)},
      {"lc 4 lp 4", compress(1u << 16, 4, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t length = static_cast<uint32_t>(c.payload.size());
    TrackingAllocator inMemory;
    HeapBuffer archive;
    ASSERT_EQ(DecodePayload(c.payload.data(), length, archive, inMemory.Allocator()), kPayloadDecoded);
    archive.Reset();
    const auto memory = PayloadDecodeMemory(c.payload.data(), length, static_cast<uint32_t>(code.size()));
    ASSERT_TRUE(memory && memory->inMemory && memory->bcj2Stage);
    EXPECT_EQ(memory->Peak(), inMemory.Peak());

    const Streamed streamed = DecodeStreamed(c.payload);
    ASSERT_EQ(streamed.result, kPayloadDecoded);
    Bytes large = c.payload;
    PutLe32(large, 5, kInMemoryDeclaredSizeLimit + 1);
    const auto streamedMemory = PayloadDecodeMemory(large.data(), length);
    ASSERT_TRUE(streamedMemory && !streamedMemory->inMemory && streamedMemory->bcj2Stage);
    EXPECT_EQ(streamedMemory->Peak(), streamed.peak);
    EXPECT_EQ(PayloadDecodeMemory(large.data(), length, static_cast<uint32_t>(code.size()))->Peak(), streamed.peak);
  }
}

TEST(DecodeMemory, PathAndFiguresFromTheHeaderAlone) {
  Bytes header(13, 0);
  header[0] = 0x5D;  // lc 3, lp 0, pb 2
  PutLe32(header, 1, 1u << 16);
  const uint64_t decoder = LzmaDecoderHeap(header.data());
  const struct {
    uint32_t declared;
    bool inMemory;
    uint64_t lzmaStage;
  } cases[] = {
      {0, true, decoder},
      {kInMemoryDeclaredSizeLimit, true, kInMemoryDeclaredSizeLimit + decoder},
      {kInMemoryDeclaredSizeLimit + 1, false, decoder},
      {0xFFFFFFFFu, false, decoder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    PutLe32(header, 5, c.declared);
    const auto memory = PayloadDecodeMemory(header.data(), 13);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->inMemory, DecodesInMemory(header.data(), 13));
    EXPECT_EQ(memory->inMemory, c.inMemory);
    EXPECT_EQ(memory->lzmaStage, c.lzmaStage);
    // The archive's size is known only after the LZMA stage; the streamed
    // path's windows do not depend on it, except that an empty archive needs none.
    EXPECT_EQ(memory->bcj2Stage.has_value(), !c.inMemory);
    const auto empty = PayloadDecodeMemory(header.data(), 13, 0u);
    EXPECT_EQ(*empty->bcj2Stage, c.inMemory ? uint64_t{c.declared} : 0u);
  }
  EXPECT_FALSE(PayloadDecodeMemory(header.data(), 12));
  header[0] = 225;
  EXPECT_FALSE(PayloadDecodeMemory(header.data(), 13));
}

}  // namespace
