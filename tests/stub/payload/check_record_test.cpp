// The payload's check record: the CRC, the record's layout, and which
// records and payloads pass.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check_record.h"
#include "payload_layout.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the sixteen-byte check record for a payload from its size and its CRC, so each case
// starts from a record that matches its payload.
Bytes RecordFor(const Bytes& payload) {
  Bytes record(kCheckRecordSize);
  WriteCheckRecord(static_cast<uint32_t>(payload.size()), PayloadCrc32(payload.data(), payload.size()),
                   record.data());
  return record;
}

TEST(PayloadCheck, CrcIsTheCommonCrc32) {
  const std::string check = "123456789";
  // 0xCBF43926 is the usual CRC-32 check value for the ASCII digits 1 to 9; the empty input must
  // give 0, even with a null pointer.
  EXPECT_EQ(PayloadCrc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
  EXPECT_EQ(PayloadCrc32(nullptr, 0), 0u);
  // In pieces, the same value as in one go.
  Crc32 pieces;
  pieces.Update(reinterpret_cast<const uint8_t*>(check.data()), 4);
  // A null, zero-length update in the middle must leave the running state untouched, or the split
  // 4 + 5 would not reach the one-shot value.
  pieces.Update(nullptr, 0);
  pieces.Update(reinterpret_cast<const uint8_t*>(check.data()) + 4, 5);
  EXPECT_EQ(pieces.Value(), 0xCBF43926u);
}

TEST(PayloadCheck, RecordLayoutIsLittleEndianAfterTheMagic) {
  Bytes record(kCheckRecordSize);
  WriteCheckRecord(0x01020304u, 0xA1B2C3D4u, record.data());
  // The record is the four magic bytes BCRC, then version, length and CRC as little-endian 32-bit
  // words: version 1 gives 1,0,0,0, and length 0x01020304 gives 4,3,2,1.
  const Bytes expected = {'B', 'C', 'R', 'C', 1, 0, 0, 0, 4, 3, 2, 1, 0xD4, 0xC3, 0xB2, 0xA1};
  EXPECT_EQ(record, expected);
  CheckRecord parsed;
  ASSERT_TRUE(ParseCheckRecord(record.data(), record.size(), parsed));
  EXPECT_EQ(parsed.version, 1u);
  EXPECT_EQ(parsed.payloadLength, 0x01020304u);
  EXPECT_EQ(parsed.crc, 0xA1B2C3D4u);
}

TEST(PayloadCheck, WhichRecordsAndPayloadsPass) {
  const Bytes payload = {0x5D, 0, 0, 0x80, 0, 42, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
  const Bytes good = RecordFor(payload);
  struct Case {
    const char* what;
    Bytes record;
    Bytes payload;
    PayloadCheck expected;
  };
  // Returns a copy of the good record with the byte at one offset replaced, so each damage case
  // changes exactly one byte.
  auto with = [&](size_t offset, uint8_t value) {
    Bytes r = good;
    r[offset] = value;
    return r;
  };
  Bytes flipped = payload;
  // Flipping the low bit of byte 14 keeps the length the same, so only the CRC can catch it.
  flipped[14] ^= 0x01;
  Bytes longer = good;
  longer.push_back(0);
  // Cases include both records that are too short and too long, so the record's size must equal
  // kCheckRecordSize exactly.
  const Case cases[] = {
      {"matching record", good, payload, PayloadCheck::kMatches},
      {"empty payload, its own record", RecordFor({}), {}, PayloadCheck::kMatches},
      {"one payload bit flipped", good, flipped, PayloadCheck::kCrcMismatch},
      {"payload cut short", good, Bytes(payload.begin(), payload.end() - 1), PayloadCheck::kLengthMismatch},
      {"record's CRC damaged", with(kCheckRecordCrcOffset, good[kCheckRecordCrcOffset] ^ 0x80), payload,
       PayloadCheck::kCrcMismatch},
      {"record's length damaged", with(kCheckRecordLengthOffset, 0xFF), payload, PayloadCheck::kLengthMismatch},
      {"record's magic damaged", with(0, 'b'), payload, PayloadCheck::kMalformedRecord},
      {"unknown version", with(kCheckRecordVersionOffset, 2), payload, PayloadCheck::kMalformedRecord},
      {"record one byte short", Bytes(good.begin(), good.end() - 1), payload, PayloadCheck::kMalformedRecord},
      {"record one byte long", longer, payload, PayloadCheck::kMalformedRecord},
      {"empty record", {}, payload, PayloadCheck::kMalformedRecord},
  };
  for (const Case& c : cases) {
    // Names the failing case in the test output, because every case shares the one EXPECT below.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(VerifyPayload(c.record.data(), c.record.size(), c.payload.data(),
                            static_cast<uint32_t>(c.payload.size())),
              c.expected);
  }
}

}  // namespace
