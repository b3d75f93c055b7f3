// Payload decoding in memory (LZMA, then BCJ2): round trips through the
// publisher's encoder, the result codes, and the faults of damaged payloads.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode_payload.h"
#include "payload_encoder.h"
#include "tar_builder.h"
#include "test_data.h"
#include "tool_error.h"
#include "tracking_allocator.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns an encoder exception into a test failure and returns an empty payload, so the rest of the
// test still runs and fails on that payload.
Bytes Encode(const std::string& archive) {
  try {
    return EncodePayload(reinterpret_cast<const uint8_t*>(archive.data()), archive.size());
  } catch (const ToolError& error) {
    ADD_FAILURE() << error.what();
    return {};
  }
}

// Wraps already-filtered bytes in an LZMA-alone stream and reports encoder errors the same way
// Encode does.
Bytes Compress(const Bytes& filtered, const LzmaOptions& options = LzmaOptions()) {
  try {
    return LzmaAloneEncode(filtered.data(), filtered.size(), options);
  } catch (const ToolError& error) {
    ADD_FAILURE() << error.what();
    return {};
  }
}

// Decodes through a tracking allocator and checks that nothing but the
// archive is held afterwards, and nothing at all after a failure.
int32_t Decode(const Bytes& payload, std::string* archive = nullptr, TrackingAllocator* tracker = nullptr) {
  TrackingAllocator own;
  // A caller's tracker is used when given, so the test can still read its requests and peak after
  // Decode returns.
  TrackingAllocator& allocator = tracker != nullptr ? *tracker : own;
  HeapBuffer out;
  const int32_t result =
      DecodePayload(payload.data(), static_cast<uint32_t>(payload.size()), out, allocator.Allocator());
  if (result == kPayloadDecoded) {
    // After success the allocator must hold exactly the archive; an empty archive still counts as
    // one held byte, so one allocation is expected even then.
    EXPECT_EQ(allocator.Held(), out.Size() != 0 ? out.Size() : 1u);
    if (archive != nullptr) archive->assign(reinterpret_cast<const char*>(out.Data()), out.Size());
  } else {
    EXPECT_TRUE(out.Empty());
    EXPECT_EQ(allocator.Held(), 0u);
  }
  // Releasing the output must bring the held total back to zero, which proves the archive is the
  // only block left over.
  out.Reset();
  EXPECT_EQ(allocator.Held(), 0u);
  return result;
}

std::string TarWithCode() {
  const Bytes bytes = TarBuilder()
                          .Member("ZinUpdate.exe", X86LikeCode(150000, 1))
                          .Member("readme.txt", "plain text\n")
                          .Member("data.bin", PatternData(40000, 2))
                          .End()
                          .Bytes();
  return std::string(bytes.begin(), bytes.end());
}

TEST(DecodePayload, RoundTripsWhatTheEncoderMakes) {
  const struct {
    const char* what;
    std::string archive;
  } cases[] = {
      {"empty archive", ""},
      {"one byte", "x"},
      {"branch opcode as the very last byte", "abc\xE8"},
      {"x86 code", X86LikeCode(300000, 3)},
      {"incompressible data", PatternData(100000, 4)},
      {"tar archive with code and data", TarWithCode()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string archive;
    EXPECT_EQ(Decode(Encode(c.archive), &archive), kPayloadDecoded);
    EXPECT_TRUE(archive == c.archive);
  }
}

TEST(DecodePayload, HoldsNoMoreThanTheTwoStagesNeed) {
  const std::string original = X86LikeCode(200000, 5);
  const Bytes payload = Encode(original);
  // The LZMA-alone header is 13 bytes: a properties byte, the dictionary size at offset 1 and the
  // declared size as 64 bits at offset 5, of which the low half is read here.
  const uint32_t filteredSize = ReadLe32(&payload[5]);
  const uint32_t dictionary = ReadLe32(&payload[1]);
  // Expected probability table size: (1846 + 6144) * 2 = 15980 bytes.
  const size_t table = (1846 + (768u << 3)) * 2;  // lc 3, lp 0

  TrackingAllocator tracker;
  std::string archive;
  ASSERT_EQ(Decode(payload, &archive, &tracker), kPayloadDecoded);
  // LZMA stage: filtered archive, dictionary, probability table; then the
  // filtered archive and the archive. Nothing else, and no copies.
  EXPECT_EQ(tracker.Peak(), std::max<size_t>(filteredSize + dictionary + table, filteredSize + original.size()));
  // Four requests in total: probability table, dictionary, filtered archive, archive.
  EXPECT_EQ(tracker.Requests().size(), 4u);
}

TEST(DecodePayload, RefusesPayloadsShorterThanTheLzmaHeader) {
  const Bytes full = Encode("some archive");
  // All lengths are below the 13-byte header, and the decoder must refuse them without a single
  // allocation.
  for (size_t length : {0, 1, 5, 12}) {
    SCOPED_TRACE(length);
    TrackingAllocator tracker;
    EXPECT_EQ(Decode(Bytes(full.begin(), full.begin() + length), nullptr, &tracker), kPayloadLzmaFailed);
    EXPECT_TRUE(tracker.Requests().empty());
  }
}

TEST(DecodePayload, PropertiesByteMustBeBelow225) {
  const std::string original = X86LikeCode(20000, 6);
  const Bytes filtered = [&] {
    const Bcj2Streams streams = Bcj2Encode(reinterpret_cast<const uint8_t*>(original.data()), original.size());
    return MakeFilteredArchive(streams, static_cast<uint32_t>(original.size()));
  }();
  LzmaOptions widest;
  widest.lc = 8;
  widest.lp = 4;
  widest.pb = 4;
  const Bytes payload224 = Compress(filtered, widest);
  // The properties byte is (pb * 5 + lp) * 9 + lc, so pb 4, lp 4 and lc 8 give (20 + 4) * 9 + 8 =
  // 224, the largest valid value.
  ASSERT_EQ(payload224[0], 224);
  std::string archive;
  EXPECT_EQ(Decode(payload224, &archive), kPayloadDecoded);
  EXPECT_TRUE(archive == original);

  for (int properties : {225, 226, 255}) {
    SCOPED_TRACE(properties);
    Bytes payload = payload224;
    // Only the first byte changes, so any failure comes from the properties check alone.
    payload[0] = static_cast<uint8_t>(properties);
    TrackingAllocator tracker;
    EXPECT_EQ(Decode(payload, nullptr, &tracker), kPayloadLzmaFailed);
    // Refused before anything is allocated or decoded.
    EXPECT_TRUE(tracker.Requests().empty());
  }
}

TEST(DecodePayload, DictionaryIsTheFieldRaisedTo4096) {
  const std::string original = PatternData(3000, 7);
  LzmaOptions options;
  options.dictionarySize = 4096;
  const Bytes filtered = MakeFilteredArchive(
      Bcj2Encode(reinterpret_cast<const uint8_t*>(original.data()), original.size()),
      static_cast<uint32_t>(original.size()));
  const Bytes encoded = Compress(filtered, options);

  const struct {
    uint32_t field;
    size_t dictionary;
  } cases[] = {{0, 4096}, {1, 4096}, {4095, 4096}, {4096, 4096}, {5000, 5000}, {1u << 20, 1u << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    Bytes payload = encoded;
    // The stream was encoded with a 4096-byte dictionary, so any larger dictionary still decodes
    // it and only the allocation size changes.
    WriteLe32(&payload[1], c.field);
    TrackingAllocator tracker;
    std::string archive;
    EXPECT_EQ(Decode(payload, &archive, &tracker), kPayloadDecoded);
    EXPECT_TRUE(archive == original);
    // Probability table, then the dictionary of exactly that size.
    ASSERT_GE(tracker.Requests().size(), 2u);
    // Request 1 is the dictionary, the second allocation after the probability table.
    EXPECT_EQ(tracker.Requests()[1], c.dictionary);
  }
}

TEST(DecodePayload, OnlyTheLowerHalfOfTheDeclaredSizeCounts) {
  const std::string original = X86LikeCode(10000, 8);
  Bytes payload = Encode(original);
  // Bytes 9 to 12 are the upper half of the 64-bit declared size; setting them all to 0xFF must
  // not change the result.
  for (size_t i = 9; i < 13; ++i) payload[i] = 0xFF;
  std::string archive;
  EXPECT_EQ(Decode(payload, &archive), kPayloadDecoded);
  EXPECT_TRUE(archive == original);
}

TEST(DecodePayload, LzmaStreamMustYieldExactlyTheDeclaredSize) {
  const Bytes good = Encode(X86LikeCode(50000, 9));
  const uint32_t declared = ReadLe32(&good[5]);
  const struct {
    const char* what;
    int64_t sizeChange;
    size_t cut;
  } cases[] = {
      // Not D - 1: the data ends in a zero byte, which costs the range coder
      // nothing, so stopping just before it looks like a clean end (the byte
      // missing from the filtered archive is then caught by its layout).
      {"data goes on past the declared size", -2, 0},
      {"declared size far below the data", -1000, 0},
      {"input runs out before the declared size", +1, 0},
      {"input truncated", 0, 100},
      {"only the header", 0, good.size() - 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cut is taken from the end; WriteLe32 then sets the declared size relative to the true
    // one.
    Bytes payload(good.begin(), good.end() - static_cast<ptrdiff_t>(c.cut));
    WriteLe32(&payload[5], static_cast<uint32_t>(declared + c.sizeChange));
    EXPECT_EQ(Decode(payload), kPayloadLzmaFailed);
  }
}

// Builds a filtered archive from BCJ2 streams and wraps it in LZMA.
Bytes PayloadFromStreams(const Bcj2Streams& streams, uint32_t archiveSize) {
  return Compress(MakeFilteredArchive(streams, archiveSize));
}

TEST(DecodePayload, Bcj2StreamFaultsAndLeftovers) {
  const std::string original = X86LikeCode(120000, 10);
  const uint32_t size = static_cast<uint32_t>(original.size());
  const Bcj2Streams streams = Bcj2Encode(reinterpret_cast<const uint8_t*>(original.data()), original.size());
  // The data has to exercise both target streams for the cases to mean anything.
  ASSERT_GE(streams.call.size(), 64u);
  ASSERT_GE(streams.jump.size(), 64u);

  const struct {
    const char* what;
    int stream;      // 0 main, 1 call, 2 jump, 3 range coder
    int64_t change;  // bytes added (positive) or cut from the end (negative)
    int64_t archiveSizeChange;
    int32_t expected;
  } cases[] = {
      {"main stream ends first", 0, -1, 0, kPayloadBcj2Failed},
      {"call stream one target short", 1, -4, 0, kPayloadBcj2Failed},
      {"call stream 3 bytes for the last target", 1, -1, 0, kPayloadBcj2Failed},
      {"jump stream one target short", 2, -4, 0, kPayloadBcj2Failed},
      {"jump stream 2 bytes for the last target", 2, -2, 0, kPayloadBcj2Failed},
      {"range coder runs out", 3, -static_cast<int64_t>(streams.rc.size() / 2), 0, kPayloadBcj2Failed},
      {"range coder empty", 3, -static_cast<int64_t>(streams.rc.size()), 0, kPayloadBcj2Failed},
      {"archive size beyond the streams", 0, 0, +1, kPayloadBcj2Failed},
      {"main stream leftover", 0, +7, 0, kPayloadDecoded},
      {"call stream leftover", 1, +5, 0, kPayloadDecoded},
      {"call stream leftover, whole target", 1, +4, 0, kPayloadDecoded},
      {"jump stream leftover", 2, +3, 0, kPayloadDecoded},
      {"range coder leftover", 3, +9, 0, kPayloadDecoded},
      {"archive size below the streams", 0, 0, -1, kPayloadDecoded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bcj2Streams changed = streams;
    std::vector<uint8_t>* parts[] = {&changed.main, &changed.call, &changed.jump, &changed.rc};
    // The index follows the stream column: 0 main, 1 call, 2 jump, 3 range coder.
    std::vector<uint8_t>& part = *parts[c.stream];
    if (c.change < 0) {
      part.resize(part.size() - static_cast<size_t>(-c.change));
    } else {
      // Leftover bytes are filled with 0xA5; the cases expect that trailing bytes in any stream
      // are ignored.
      part.insert(part.end(), static_cast<size_t>(c.change), 0xA5);
    }
    // With -1 the declared archive size is one byte less than the data the streams hold, so
    // decoding is expected to stop early and yield only that prefix.
    const uint32_t archiveSize = static_cast<uint32_t>(size + c.archiveSizeChange);
    std::string archive;
    EXPECT_EQ(Decode(PayloadFromStreams(changed, archiveSize), &archive), c.expected);
    if (c.expected == kPayloadDecoded) {
      EXPECT_TRUE(archive == original.substr(0, archiveSize));
    }
  }
}

TEST(DecodePayload, StreamHeaderMustFitTheFilteredArchive) {
  const std::string original = X86LikeCode(30000, 11);
  const Bytes filtered = MakeFilteredArchive(
      Bcj2Encode(reinterpret_cast<const uint8_t*>(original.data()), original.size()),
      static_cast<uint32_t>(original.size()));
  // The stream header is 20 bytes of 32-bit words; the main stream size is field 1 at offset 4,
  // and fields 1 to 4 hold the M, C, J and R sizes.
  const uint32_t main = ReadLe32(&filtered[4]);

  const struct {
    const char* what;
    size_t keep;             // bytes of the filtered archive kept (its declared size)
    int field;               // header field to set (1 M .. 4 R), or 0 for none
    uint32_t value;
    int32_t expected;
  } cases[] = {
      {"nothing at all", 0, 0, 0, kPayloadBcj2Failed},
      {"half a stream header", 10, 0, 0, kPayloadBcj2Failed},
      {"header one byte short", 19, 0, 0, kPayloadBcj2Failed},
      {"streams one byte past the end", filtered.size() - 1, 0, 0, kPayloadBcj2Failed},
      {"main stream one byte too long", filtered.size(), 1, main + 1, kPayloadBcj2Failed},
      {"sizes that wrap round 32 bits", filtered.size(), 1, 0xFFFFFFF0u, kPayloadBcj2Failed},
      {"range coder size all ones", filtered.size(), 4, 0xFFFFFFFFu, kPayloadBcj2Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Keeping only a prefix shortens the filtered archive, and Compress then declares that shorter
    // size in the LZMA header.
    Bytes changed(filtered.begin(), filtered.begin() + static_cast<ptrdiff_t>(c.keep));
    // Field n sits at byte offset 4 * n, so field 1 is offset 4 and field 4 is offset 16.
    if (c.field != 0) WriteLe32(&changed[4 * static_cast<size_t>(c.field)], c.value);
    EXPECT_EQ(Decode(Compress(changed)), c.expected);
  }

  // Bytes after the last stream are allowed.
  Bytes padded = filtered;
  // One hundred bytes after the last stream must be accepted and must not change the archive.
  padded.insert(padded.end(), 100, 0x5A);
  std::string archive;
  EXPECT_EQ(Decode(Compress(padded), &archive), kPayloadDecoded);
  EXPECT_TRUE(archive == original);
}

TEST(DecodePayload, RefusedAllocationsFailCleanly) {
  const Bytes payload = Encode(X86LikeCode(20000, 12));
  // Requests in order: probability table, dictionary, filtered archive, archive.
  for (size_t failAt = 0; failAt < 4; ++failAt) {
    SCOPED_TRACE(failAt);
    // The tracker refuses the request with index failAt; the request count shows that no
    // allocation is tried after the refused one.
    TrackingAllocator tracker(failAt);
    // Even a refusal of the fourth request, the archive buffer in the BCJ2 stage, is reported as
    // kPayloadLzmaFailed.
    EXPECT_EQ(Decode(payload, nullptr, &tracker), kPayloadLzmaFailed);
    EXPECT_EQ(tracker.Requests().size(), failAt + 1);
  }
}

TEST(DecodePayload, HugeSizesFailWithoutCrashing) {
  const Bytes good = Encode(X86LikeCode(20000, 13));
  const struct {
    const char* what;
    size_t offset;
    uint32_t value;
  } cases[] = {
      {"declared size near 4 GiB", 5, 0xFFFFFFF0u},
      {"declared size all ones (the format's 'unknown')", 5, 0xFFFFFFFFu},
      {"dictionary near 4 GiB", 1, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes payload = good;
    WriteLe32(&payload[c.offset], c.value);
    // What a 32-bit process could plausibly get.
    TrackingAllocator tracker(TrackingAllocator::kNever, 1u << 30);
    EXPECT_EQ(Decode(payload, nullptr, &tracker), kPayloadLzmaFailed);
  }

  // A huge archive size in the stream header fails at its allocation too.
  const std::string original = X86LikeCode(5000, 14);
  const Bytes filtered = MakeFilteredArchive(
      Bcj2Encode(reinterpret_cast<const uint8_t*>(original.data()), original.size()), 0xFFFFFFF0u);
  TrackingAllocator tracker(TrackingAllocator::kNever, 1u << 30);
  EXPECT_EQ(Decode(Compress(filtered), nullptr, &tracker), kPayloadLzmaFailed);
}

// An LZMA-alone stream from an encoder other than the SDK's: xz writes the
// size as unknown and ends with an end marker.
class XzStream : public ::testing::Test {
protected:
  void SetUp() override {
    // Skips the fixture's tests on machines without the xz command instead of failing them.
    if (std::system("xz --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "xz is not installed";
    original_ = X86LikeCode(60000, 15);
    filtered_ = MakeFilteredArchive(Bcj2Encode(reinterpret_cast<const uint8_t*>(original_.data()), original_.size()),
                                    static_cast<uint32_t>(original_.size()));
    // The process id in the file names keeps test runs that share the temp directory from using
    // the same files.
    const std::string stem = ::testing::TempDir() + "payload_xz_" + std::to_string(getpid());
    const std::string in = stem + ".in";
    const std::string out = stem + ".lzma";
    {
      std::ofstream file(in, std::ios::binary);
      file.write(reinterpret_cast<const char*>(filtered_.data()), static_cast<std::streamsize>(filtered_.size()));
    }
    ASSERT_EQ(std::system(("xz --format=lzma -c '" + in + "' > '" + out + "'").c_str()), 0);
    std::ifstream file(out, std::ios::binary);
    xz_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    std::remove(in.c_str());
    std::remove(out.c_str());
    // The stream must be longer than the 13-byte header to hold any data.
    ASSERT_GT(xz_.size(), 13u);
  }

  std::string original_;
  Bytes filtered_;
  Bytes xz_;
};

TEST_F(XzStream, DecodesWithItsSizeFieldSetToTheRealLength) {
  Bytes payload = xz_;
  // xz writes the declared size as unknown; it is replaced by the real filtered length, with the
  // upper half cleared.
  WriteLe32(&payload[5], static_cast<uint32_t>(filtered_.size()));
  WriteLe32(&payload[9], 0);
  std::string archive;
  EXPECT_EQ(Decode(payload, &archive), kPayloadDecoded);
  EXPECT_TRUE(archive == original_);
}

TEST_F(XzStream, EndMarkerCutShortIsAFailure) {
  // Every data byte is there; only the marker after them is incomplete, so
  // the stream does not end where its D-th byte comes out.
  Bytes payload(xz_.begin(), xz_.end() - 1);
  WriteLe32(&payload[5], static_cast<uint32_t>(filtered_.size()));
  WriteLe32(&payload[9], 0);
  EXPECT_EQ(Decode(payload), kPayloadLzmaFailed);
}

TEST_F(XzStream, EndMarkerBeforeTheDeclaredSizeIsAFailure) {
  Bytes payload = xz_;
  // One byte more than the real length means the end marker comes before the decoder has produced
  // the declared size.
  WriteLe32(&payload[5], static_cast<uint32_t>(filtered_.size() + 1));
  WriteLe32(&payload[9], 0);
  EXPECT_EQ(Decode(payload), kPayloadLzmaFailed);
}

}  // namespace
