// Layout of the payload: an LZMA-alone header and data, which decode to the
// filtered archive (a 20-byte stream header and the four BCJ2 streams).
#pragma once

#include <cstdint>

#include "../byte_order.h"

// The payload is the stub's resource of type "B" (a name, not a number), id
// 102, language neutral.
constexpr uint16_t kPayloadResourceNumber = 102;
constexpr char16_t kPayloadResourceTypeName[] = u"B";

// LZMA-alone header: properties byte, 32-bit dictionary size, 64-bit size.
constexpr uint32_t kLzmaPropertiesSize = 5;
constexpr uint32_t kLzmaSizeFieldOffset = 5;
constexpr uint32_t kLzmaHeaderSize = 13;

// Stream header of the filtered archive: N, M, C, J, R, each 32-bit.
constexpr uint32_t kStreamHeaderSize = 20;

// Where the four BCJ2 streams lie inside a filtered archive.
struct FilteredLayout {
  uint32_t archiveSize;  // N: bytes the BCJ2 stage produces
  uint32_t streamOffset[4];  // main, call, jump, range coder; from the archive's start
  uint32_t streamSize[4];    // M, C, J, R
};

// Reads the stream header of a filtered archive of `size` bytes at
// `filtered`. True, with `layout` filled, when the archive holds a whole
// header and the four streams it announces fit inside the archive (the sum is
// taken without wrap-around). False when size is below 20 or the streams run
// past the end; `layout` is then unspecified. Reads only the first 20 bytes.
bool ReadFilteredLayout(const uint8_t* filtered, uint32_t size, FilteredLayout& layout);

// Check record: a second resource next to the payload (type "B", id 103,
// language neutral) that lets the stub refuse a damaged payload before it
// decodes anything. A stub without it decodes its payload unchecked.
//
//   offset size field
//   0      4    magic "BCRC"
//   4      4    version, 1
//   8      4    length of the payload resource in bytes
//   12     4    CRC-32 of the payload resource's bytes (the IEEE polynomial,
//               reflected, as zlib, xz and the LZMA SDK compute it)
//
// The stub refuses the payload unless the record is exactly this long, carries
// this magic and version, and both the length and the CRC match.
constexpr uint16_t kCheckRecordResourceId = 103;
constexpr uint32_t kCheckRecordSize = 16;
constexpr uint8_t kCheckRecordMagic[4] = {'B', 'C', 'R', 'C'};
constexpr uint32_t kCheckRecordVersion = 1;
constexpr uint32_t kCheckRecordVersionOffset = 4;
constexpr uint32_t kCheckRecordLengthOffset = 8;
constexpr uint32_t kCheckRecordCrcOffset = 12;
