// The streamed payload encoder: byte for byte the in-memory encoder's output
// however the archive arrives, and its refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check_record.h"
#include "payload_encoder.h"
#include "streamed_encoder.h"
#include "test_data.h"
#include "tool_error.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

Bytes EncodeInPieces(const std::string& archive, size_t piece, EncodedPayload* info = nullptr,
                     const EncoderSettings& settings = {}) {
  StreamedPayloadEncoder encoder(archive.size(), TempDirectory(), nullptr, settings);
  const auto* data = reinterpret_cast<const uint8_t*>(archive.data());
  for (size_t done = 0; done < archive.size(); done += piece)
    encoder.Write(data + done, std::min(piece, archive.size() - done));
  Bytes out;
  const EncodedPayload encoded =
      encoder.Finish([&](const uint8_t* bytes, size_t size) { out.insert(out.end(), bytes, bytes + size); });
  if (info != nullptr) *info = encoded;
  return out;
}

TEST(StreamedEncoder, SameBytesAsTheInMemoryEncoderHoweverTheArchiveArrives) {
  const struct {
    const char* what;
    std::string archive;
  } archives[] = {
      {"empty", ""},
      {"branch opcode as the very last byte", "abc\xE8"},
      {"x86 code", X86LikeCode(700000, 31)},
      {"incompressible", PatternData(200000, 32)},
  };
  for (const auto& a : archives) {
    const Bytes expected = EncodePayload(reinterpret_cast<const uint8_t*>(a.archive.data()), a.archive.size());
    // Pieces that split branch instructions and every stream window.
    for (size_t piece : {size_t{1} << 30, size_t{262147}, size_t{4096}, size_t{7}}) {
      if (piece < 4096 && a.archive.size() > 100000) continue;  // a million calls prove nothing more
      SCOPED_TRACE(std::string(a.what) + ", pieces of " + std::to_string(piece));
      EncodedPayload info;
      const Bytes streamed = EncodeInPieces(a.archive, piece, &info);
      EXPECT_TRUE(streamed == expected);
      EXPECT_EQ(info.archiveSize, a.archive.size());
      EXPECT_EQ(info.payloadSize, expected.size());
      EXPECT_EQ(info.crc, PayloadCrc32(expected.data(), expected.size()));
    }
  }
}

// The release's reproducibility rests on this: the two-thread match finder
// must give the very bytes of one thread, on data long enough for its blocks
// to wrap around and for the dictionary to fill (x86 code, text, runs of
// zeros and bytes that do not compress, one after another).
TEST(StreamedEncoder, SameBytesForAnyNumberOfThreads) {
  std::string archive = X86LikeCode(6000000, 40);
  archive += std::string(700000, '\0');
  archive += PatternData(1500000, 50);
  for (int line = 0; line < 90000; ++line) archive += "member " + std::to_string(line * 7919 % 100003) + " ok\n";
  ASSERT_GT(archive.size(), size_t{9} << 20);  // more than the 8 MiB dictionary
  EXPECT_TRUE(EncodeInPieces(archive, 1u << 20, nullptr, EncoderSettings{false, 2}) ==
              EncodeInPieces(archive, 1u << 20, nullptr, EncoderSettings{false, 1}));
}

TEST(StreamedEncoder, RefusesWhatDoesNotFit) {
  EXPECT_THROW(StreamedPayloadEncoder(uint64_t{1} << 32, TempDirectory(), nullptr), ToolError);
  EXPECT_THROW(StreamedPayloadEncoder(10, "/nonexistent/directory", nullptr), ToolError);

  const uint8_t bytes[8] = {};
  StreamedPayloadEncoder longer(4, TempDirectory(), nullptr);
  EXPECT_THROW(longer.Write(bytes, 8), ToolError);

  StreamedPayloadEncoder shorter(8, TempDirectory(), nullptr);
  shorter.Write(bytes, 4);
  EXPECT_THROW(shorter.Finish([](const uint8_t*, size_t) {}), ToolError);

  // What the consumer throws comes out of Finish.
  StreamedPayloadEncoder full(8, TempDirectory(), nullptr);
  full.Write(bytes, 8);
  EXPECT_THROW(full.Finish([](const uint8_t*, size_t) { throw ToolError("disk full"); }), ToolError);
}

}  // namespace
