/*
 * Computes CRC-32 over payload bytes and writes, reads and checks the 16-byte check record. Crc32
 * keeps the running register in its inverted form and applies the final XOR only in Value, so
 * Update can be called piece by piece. VerifyPayload parses the record, compares lengths, and only
 * then reads the payload for its CRC.
 */
#include "check_record.h"

#include <cstring>

#include "7zCrc.h"
#include "payload_layout.h"

namespace {

// The SDK's CRC functions need their tables, made once per process. The stub
// is single-threaded and stubkit makes them before any thread could race.
void EnsureCrcTable() {
  static bool made = false;
  // The flag makes only the first Update in the process build the table.
  if (!made) {
    CrcGenerateTable();
    made = true;
  }
}

}  // namespace

void Crc32::Update(const uint8_t* data, size_t size) {
  EnsureCrcTable();
  // With no bytes the SDK is not called, so an empty input gives 0xFFFFFFFF ^ 0xFFFFFFFF = 0.
  if (size != 0) state_ = CrcUpdate(state_, data, size);
}

uint32_t Crc32::Value() const { return state_ ^ 0xFFFFFFFFu; }

uint32_t PayloadCrc32(const uint8_t* data, size_t size) {
  Crc32 crc;
  crc.Update(data, size);
  return crc.Value();
}

void WriteCheckRecord(uint32_t payloadLength, uint32_t crc, uint8_t* record) {
  std::memcpy(record, kCheckRecordMagic, sizeof kCheckRecordMagic);
  WriteLe32(record + kCheckRecordVersionOffset, kCheckRecordVersion);
  WriteLe32(record + kCheckRecordLengthOffset, payloadLength);
  WriteLe32(record + kCheckRecordCrcOffset, crc);
}

bool ParseCheckRecord(const uint8_t* record, size_t size, CheckRecord& out) {
  // A null record or any size other than 16 fails before a byte is read.
  if (record == nullptr || size != kCheckRecordSize) return false;
  if (std::memcmp(record, kCheckRecordMagic, sizeof kCheckRecordMagic) != 0) return false;
  out.version = ReadLe32(record + kCheckRecordVersionOffset);
  out.payloadLength = ReadLe32(record + kCheckRecordLengthOffset);
  out.crc = ReadLe32(record + kCheckRecordCrcOffset);
  // The fields are filled before the version test, so a false return can still leave another
  // version's values in `out`.
  return out.version == kCheckRecordVersion;
}

PayloadCheck VerifyPayload(const uint8_t* record, size_t recordSize, const uint8_t* payload,
                           uint32_t payloadLength) {
  CheckRecord parsed;
  if (!ParseCheckRecord(record, recordSize, parsed)) return PayloadCheck::kMalformedRecord;
  if (parsed.payloadLength != payloadLength) return PayloadCheck::kLengthMismatch;
  if (PayloadCrc32(payload, payloadLength) != parsed.crc) return PayloadCheck::kCrcMismatch;
  return PayloadCheck::kMatches;
}
