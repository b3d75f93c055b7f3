// The payload listing: members, the setup program and the memory figure on
// sound payloads, and a sentence instead of a crash on every kind of damage.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode_payload.h"
#include "lzma_stage.h"
#include "payload_encoder.h"
#include "payload_listing.h"
#include "streamed_encoder.h"
#include "streamed_decode.h"
#include "tar_builder.h"
#include "test_data.h"
#include "tracking_allocator.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Encode(const std::vector<uint8_t>& archive) { return EncodePayload(archive.data(), archive.size()); }

PayloadListing Inspect(const Bytes& payload, const ByteAllocator& allocator = SystemAllocator()) {
  return InspectPayload(payload.data(), static_cast<uint32_t>(payload.size()), allocator);
}

TEST(PayloadListing, ListsMembersInOrderWithTheirSizes) {
  const std::string code = X86LikeCode(70000);
  TarBuilder tar;
  tar.Member("readme.txt", "hello").Member("Setup.exe", code).Member("empty.dat", "").End();
  const PayloadListing listing = Inspect(Encode(tar.Bytes()));

  EXPECT_FALSE(listing.Damaged()) << listing.damage;
  EXPECT_TRUE(listing.endMarker);
  ASSERT_EQ(listing.members.size(), 3u);
  EXPECT_EQ(listing.members[0].name, "readme.txt");
  EXPECT_EQ(listing.members[0].size, 5u);
  EXPECT_EQ(listing.members[1].name, "Setup.exe");
  EXPECT_EQ(listing.members[1].size, code.size());
  EXPECT_EQ(listing.members[2].size, 0u);
  ASSERT_TRUE(listing.setupMember);
  EXPECT_EQ(*listing.setupMember, 1u);
  ASSERT_TRUE(listing.archiveSize);
  EXPECT_EQ(*listing.archiveSize, tar.Bytes().size());
}

// The launcher's rule: the first member whose name is longer than ".exe" and
// ends in it, in any case; when that one carries the self-copy's name, the
// stub refuses to run at all rather than take the next.
TEST(PayloadListing, SetupProgramByTheLaunchersRule) {
  struct Case {
    std::vector<std::string> names;
    int setup;            // index, or -1 for none
    const char* problem;  // part of setupProblem when there is none
  };
  const Case cases[] = {
      {{"a.txt", "First.EXE", "second.exe"}, 1, ""},
      {{".exe", "x.exe"}, 1, ""},
      {{"a.exe"}, 0, ""},
      {{"ZinUpdateSetup.exe", "run.exe"}, -1, "refuses"},
      {{"notes.txt", "zinupdatesetup.EXE"}, -1, "refuses"},
      {{"run.exe", "ZinUpdateSetup.exe"}, 0, ""},
      {{"setup.exe.txt", "setup.ex", ".exe"}, -1, "no member is named like a program"},
  };
  for (const Case& c : cases) {
    TarBuilder tar;
    for (const std::string& name : c.names) tar.Member(name, "data");
    tar.End();
    const PayloadListing listing = Inspect(Encode(tar.Bytes()));
    ASSERT_FALSE(listing.Damaged()) << listing.damage;
    if (c.setup < 0) {
      EXPECT_FALSE(listing.setupMember) << c.names[0];
      EXPECT_NE(listing.setupProblem.find(c.problem), std::string::npos) << c.names[0] << ": " << listing.setupProblem;
      EXPECT_NE(listing.setupProblem, "") << c.names[0];
    } else {
      ASSERT_TRUE(listing.setupMember) << c.names[0];
      EXPECT_EQ(*listing.setupMember, static_cast<size_t>(c.setup)) << c.names[0];
      EXPECT_EQ(listing.setupProblem, "") << c.names[0];
    }
  }
}

// Hand-made archives where a later member lands in an earlier member's file
// on Windows: which bytes the stub really starts, and the first clash.
TEST(PayloadListing, MembersThatWindowsWritesToOneFile) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> members;  // name, content
    int setup;         // index of the chosen setup program
    int content;       // index of the member whose bytes it runs
    const char* clash;  // part of nameClash, or "" for none
  };
  const Case cases[] = {
      {{{"Setup.exe", "a"}, {"SETUP.EXE", "b"}}, 0, 1, "member 2 'SETUP.EXE' is written to the file of member 1"},
      {{{"Setup.exe", "a"}, {"setup.exe.", "b"}}, 0, 1, "member 2 'setup.exe.'"},
      {{{"Setup.exe", "a"}, {"setup.exe ", "b"}, {"x.dll", "c"}}, 0, 1, "member 2 'setup.exe '"},
      {{{"setup.exe.", "a"}, {"Setup.exe", "b"}}, 1, 1, "member 2 'Setup.exe'"},
      {{{"Setup.exe", "a"}, {"SETUP.exe", "a"}}, 0, 0, ""},  // repeated bytes: harmless
      {{{"Setup.exe", "a"}, {"lib.dll", "x"}, {"LIB.DLL", "y"}}, 0, 0, "member 3 'LIB.DLL'"},
      {{{"Setup.exe", "a"}, {"SETUP.EXE", "b"}, {"setup.exe", "a"}}, 0, 2, "member 2"},
      {{{"Setup.exe", std::string(1500, 'a')}, {"SETUP.EXE", std::string(1499, 'a') + "b"}}, 0, 1, "member 2"},
  };
  for (const Case& c : cases) {
    TarBuilder tar;
    for (const auto& member : c.members) tar.Member(member.first, member.second);
    tar.End();
    const PayloadListing listing = Inspect(Encode(tar.Bytes()));
    const std::string what = c.members[0].first + " / " + c.members[1].first;
    ASSERT_FALSE(listing.Damaged()) << what << ": " << listing.damage;
    ASSERT_TRUE(listing.setupMember) << what;
    EXPECT_EQ(*listing.setupMember, static_cast<size_t>(c.setup)) << what;
    ASSERT_TRUE(listing.setupContentMember) << what;
    EXPECT_EQ(*listing.setupContentMember, static_cast<size_t>(c.content)) << what;
    if (*c.clash == '\0') {
      EXPECT_EQ(listing.nameClash, "") << what;
    } else {
      EXPECT_NE(listing.nameClash.find(c.clash), std::string::npos) << what << ": " << listing.nameClash;
    }
  }
}

// The figure printed for a publisher is the heap the stub's own decoder
// takes at its peak.
// The figure is the stub's in-memory decode, not this inspection's, which
// streams: the dictionary, the decoder's table and the BCJ2 windows.
TEST(PayloadListing, MemoryIsWhatTheDecoderHoldsAtItsPeak) {
  for (const size_t size : {size_t{1000}, size_t{300000}}) {
    TarBuilder tar;
    tar.Member("setup.exe", X86LikeCode(size)).End();
    const Bytes payload = Encode(tar.Bytes());

    TrackingAllocator stub;
    HeapBuffer archive;
    ASSERT_EQ(DecodePayload(payload.data(), static_cast<uint32_t>(payload.size()), archive, stub.Allocator()),
              kPayloadDecoded);
    archive.Reset();
    TrackingAllocator inspection;
    const PayloadListing listing = Inspect(payload, inspection.Allocator());
    ASSERT_FALSE(listing.Damaged()) << listing.damage;
    ASSERT_TRUE(listing.memory && listing.memory->bcj2Stage);
    EXPECT_EQ(listing.memory->Peak(), stub.Peak()) << size;
    EXPECT_LE(inspection.Peak(), LzmaDecoderHeap(payload.data()) + kStreamedBcj2BufferSize) << size;
    EXPECT_EQ(inspection.Held(), 0u);
  }
}

// However much the payload decodes to, the inspection holds the same: a
// 16 MiB archive of zeros (a few KiB compressed) is listed within 12 MiB
// (an 8 MiB dictionary among them),
// where the stub's in-memory decode needs over 32 MiB.
TEST(PayloadListing, MemoryStaysBoundedWhateverThePayloadDecodesTo) {
  TarBuilder tar;
  tar.Member("setup.exe", "x").Member("zeros.bin", std::string(16u << 20, '\0')).End();
  const Bytes archive = tar.Bytes();
  StreamedPayloadEncoder encoder(archive.size(), ::testing::TempDir(), nullptr, EncoderSettings{true, 1});
  encoder.Write(archive.data(), archive.size());
  Bytes payload;
  encoder.Finish([&](const uint8_t* data, size_t size) { payload.insert(payload.end(), data, data + size); });
  TrackingAllocator tracker(TrackingAllocator::kNever, 12u << 20);
  const PayloadListing listing = Inspect(payload, tracker.Allocator());
  EXPECT_FALSE(listing.Damaged()) << listing.damage;
  ASSERT_EQ(listing.members.size(), 2u);
  EXPECT_EQ(listing.members[1].size, 16u << 20);
  ASSERT_TRUE(listing.memory);
  EXPECT_GT(listing.memory->Peak(), uint64_t{32} << 20);
}

// A header may ask for a dictionary of 4 GiB. No reference reaches back past
// the data's start, so the inspection decodes with one of the declared size:
// a small payload asking for 4 GiB is listed in a few MiB, while the figure
// is what the stub would take.
TEST(PayloadListing, DictionaryIsCappedAtTheDeclaredSize) {
  TarBuilder tar;
  tar.Member("setup.exe", X86LikeCode(5000)).End();
  Bytes payload = Encode(tar.Bytes());
  payload[1] = payload[2] = payload[3] = payload[4] = 0xFF;
  TrackingAllocator tracker(TrackingAllocator::kNever, 4u << 20);
  const PayloadListing listing = Inspect(payload, tracker.Allocator());
  EXPECT_FALSE(listing.Damaged()) << listing.damage;
  EXPECT_EQ(listing.members.size(), 1u);
  ASSERT_TRUE(listing.memory);
  EXPECT_GT(listing.memory->Peak(), uint64_t{0xFFFFFFFF});
}

// The stub's in-memory BCJ2 decoder ignores the range coder's first byte;
// the streamed one requires a 0. On the in-memory path the verdict must be
// the in-memory decoder's.
TEST(PayloadListing, RangeCoderFirstByteAsTheStubsInMemoryDecoderReadsIt) {
  TarBuilder tar;
  tar.Member("setup.exe", X86LikeCode(20000)).End();
  const Bytes archive = tar.Bytes();
  Bcj2Streams streams = Bcj2Encode(archive.data(), archive.size());
  ASSERT_FALSE(streams.rc.empty());
  streams.rc[0] = 0x5A;
  const Bytes filtered = MakeFilteredArchive(streams, static_cast<uint32_t>(archive.size()));
  const Bytes payload = LzmaAloneEncode(filtered.data(), filtered.size(), LzmaOptions());
  HeapBuffer decoded;
  ASSERT_EQ(DecodePayload(payload.data(), static_cast<uint32_t>(payload.size()), decoded), kPayloadDecoded);
  const PayloadListing listing = Inspect(payload);
  EXPECT_FALSE(listing.Damaged()) << listing.damage;
  EXPECT_EQ(listing.members.size(), 1u);
}

TEST(PayloadListing, DamageIsReportedNotFatal) {
  TarBuilder good;
  good.Member("setup.exe", X86LikeCode(20000)).End();
  const Bytes sound = Encode(good.Bytes());

  struct Case {
    const char* what;
    Bytes payload;
    const char* expected;  // part of the damage sentence
  };
  std::vector<Case> cases;
  cases.push_back({"12 bytes", Bytes(sound.begin(), sound.begin() + 12), "shorter than its 13-byte header"});
  Bytes properties = sound;
  properties[0] = 225;
  cases.push_back({"properties byte 225", properties, "properties byte 225"});
  cases.push_back({"cut short", Bytes(sound.begin(), sound.begin() + sound.size() / 2), "does not decode"});
  Bytes flipped = sound;
  for (size_t i = 40; i < 60; ++i) flipped[i] ^= 0x5A;
  cases.push_back({"flipped bytes", flipped, "decode"});
  Bytes declared = sound;
  declared[5] ^= 1;
  cases.push_back({"wrong declared size", declared, "does not decode to exactly the declared"});

  // Filtered archives whose stream header lies: streams past the end, and an
  // archive size the streams cannot fill.
  const std::string data = X86LikeCode(5000);
  const Bcj2Streams streams = Bcj2Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  Bytes filtered = MakeFilteredArchive(streams, static_cast<uint32_t>(data.size()));
  filtered[4] = 0xFF;  // main stream size
  filtered[5] = 0xFF;
  cases.push_back({"streams past the end", LzmaAloneEncode(filtered.data(), filtered.size(), LzmaOptions()),
                   "stream header"});
  filtered = MakeFilteredArchive(streams, static_cast<uint32_t>(data.size()) + 100);
  cases.push_back({"archive size too large", LzmaAloneEncode(filtered.data(), filtered.size(), LzmaOptions()),
                   "BCJ2 streams"});

  // Archives that decode but that the stub's extraction stops on.
  TarHeaderFields badMagic{"a.exe", OctalSizeField(0)};
  badMagic.magic = "ustaR";
  const std::vector<std::pair<TarBuilder, const char*>> archives = {
      {TarBuilder().Member("setup.exe", "x"), "without an end marker"},
      {TarBuilder().Member("setup.exe", "x").Header(badMagic), "no ustar magic"},
      {TarBuilder().Member("../setup.exe", "x").End(), "refuses this name (it leads to a parent directory)"},
      {TarBuilder().Member("setup.exe", "x").Member("NUL.txt", "y").End(), "refuses this name (it names a device)"},
      {TarBuilder().Member("bin/setup.exe", "x").End(), "one directory"},
      {TarBuilder().Header({"a.exe", OctalSizeField(5000)}).Raw("short").Fill().End(), "run past the end"},
      {TarBuilder().Header({"a.exe", "-1"}).End(), "size field"},
      {TarBuilder().Header({"a.exe", OctalSizeField(1) }).Raw("x"), "without an end marker"},
  };
  for (const auto& archive : archives) cases.push_back({archive.second, Encode(archive.first.Bytes()), archive.second});

  for (const Case& c : cases) {
    const PayloadListing listing = Inspect(c.payload);
    EXPECT_TRUE(listing.Damaged()) << c.what;
    EXPECT_NE(listing.damage.find(c.expected), std::string::npos) << c.what << ": " << listing.damage;
    EXPECT_EQ(listing.compressedSize, c.payload.size()) << c.what;
  }
}

TEST(PayloadListing, MembersBeforeTheDamageAreListed) {
  TarBuilder tar;
  tar.Member("first.txt", "1").Member("setup.exe", "22").Member("bad\\name.exe", "333").End();
  const PayloadListing listing = Inspect(Encode(tar.Bytes()));
  EXPECT_TRUE(listing.Damaged());
  ASSERT_EQ(listing.members.size(), 2u);
  EXPECT_EQ(listing.members[1].name, "setup.exe");
  EXPECT_FALSE(listing.endMarker);
}

// Above the in-memory limit the stub streams the decode through a scratch
// file, and the figure is that path's (the decoder's table and dictionary,
// then the fixed BCJ2 windows), far below the declared size. The inspection
// takes no more: a declared size the data does not fill is damage, not a
// refusal of memory.
TEST(PayloadListing, LargeDeclaredSizeReportsTheStreamedPath) {
  TarBuilder tar;
  tar.Member("setup.exe", "x").End();
  Bytes payload = Encode(tar.Bytes());
  const uint32_t declared = kInMemoryDeclaredSizeLimit + 1;
  for (int i = 0; i < 4; ++i) payload[5 + i] = static_cast<uint8_t>(declared >> (8 * i));
  TrackingAllocator tracker(TrackingAllocator::kNever, 8u << 20);
  const PayloadListing listing = Inspect(payload, tracker.Allocator());
  ASSERT_TRUE(listing.memory);
  EXPECT_FALSE(listing.memory->inMemory);
  EXPECT_LT(listing.memory->Peak(), uint64_t{ReadLe32(&payload[1])} + (4u << 20));
  EXPECT_NE(listing.damage.find("does not decode to exactly the declared"), std::string::npos) << listing.damage;
}

// A refused allocation is the machine's limit, not damage to the payload:
// the sentence says so, and the memory figure is still known.
TEST(PayloadListing, RefusedMemoryIsNotCalledDamagedData) {
  TarBuilder tar;
  tar.Member("setup.exe", "x").End();
  const Bytes payload = Encode(tar.Bytes());
  // The decoder's table, its dictionary, the BCJ2 windows.
  for (size_t refused : {size_t{0}, size_t{1}, size_t{2}}) {
    TrackingAllocator tracker(refused);
    const PayloadListing listing = Inspect(payload, tracker.Allocator());
    EXPECT_NE(listing.damage.find("could not supply the memory"), std::string::npos) << refused << listing.damage;
    ASSERT_TRUE(listing.memory);
    EXPECT_GT(listing.memory->Peak(), 0u);
    EXPECT_EQ(tracker.Held(), 0u);
  }
}

TEST(PayloadListing, HeaderFieldsAsTheStubReadsThem) {
  TarBuilder tar;
  tar.Member("setup.exe", "x").End();
  Bytes payload = Encode(tar.Bytes());
  payload[1] = payload[2] = payload[3] = payload[4] = 0;  // dictionary 0: the decoder takes 4096
  payload[9] = 1;  // upper half of the size field: never read
  const PayloadListing listing = Inspect(payload);
  EXPECT_FALSE(listing.Damaged()) << listing.damage;
  ASSERT_TRUE(listing.header);
  EXPECT_EQ(listing.header->dictionarySize, 4096u);
  EXPECT_EQ(listing.header->lc, 3u);
  EXPECT_EQ(listing.header->pb, 2u);
  EXPECT_EQ(listing.header->sizeField >> 32, 1u);
}

}  // namespace
