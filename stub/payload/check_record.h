// The payload's check record (layout in payload_layout.h): making it, reading
// it and checking a payload against it. Shared by the stub and stubkit.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 over data given in pieces, through the LZMA SDK's CRC code.
class Crc32 {
public:
  void Update(const uint8_t* data, size_t size);
  uint32_t Value() const;

private:
  uint32_t state_ = 0xFFFFFFFFu;
};

// CRC-32 of `size` bytes at `data` in one go.
uint32_t PayloadCrc32(const uint8_t* data, size_t size);

// What a check record says.
struct CheckRecord {
  uint32_t version;
  uint32_t payloadLength;
  uint32_t crc;
};

// Writes the kCheckRecordSize bytes of the record for a payload of
// `payloadLength` bytes whose CRC-32 is `crc` to `record`.
void WriteCheckRecord(uint32_t payloadLength, uint32_t crc, uint8_t* record);

// Reads a record of `size` bytes. True, with `out` filled, when it has the
// record's size, magic and version; false otherwise (`out` unspecified).
bool ParseCheckRecord(const uint8_t* record, size_t size, CheckRecord& out);

enum class PayloadCheck {
  kMatches,
  kMalformedRecord,  // wrong size, magic or version
  kLengthMismatch,   // the payload is not as long as the record says
  kCrcMismatch,      // same length, other bytes
};

// Checks `payload` (`payloadLength` bytes) against the record of
// `recordSize` bytes. Reads the payload only when the record is well formed
// and the lengths agree. Only kMatches means the payload may be decoded.
PayloadCheck VerifyPayload(const uint8_t* record, size_t recordSize, const uint8_t* payload,
                           uint32_t payloadLength);
