// Updating the PE checksum for a patch without reading the rest of the file.
//
// The checksum is a 16-bit one's-complement sum of the file's little-endian
// words (the CheckSum field counting as zero, an odd last byte padded with
// zero) plus the file's length. Replacing some bytes changes the sum by the
// difference of their contributions, so the new checksum follows from the
// stored one and the patch alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// The checksum of the file after overwriting `count` bytes at `offset` (which
// held `before`) with `after`. The file keeps its size `fileSize`; the
// CheckSum field's four bytes at `checksumOffset` may lie inside the patch and
// count as zero either way.
// Needs `storedChecksum` to be the checksum of the file before the patch;
// returns nothing when it cannot be one (its sum part exceeds 16 bits, such as
// a checksum of 0 that a tool never filled in), so that the caller can sum
// the whole file instead. The file must hold a nonzero word outside the
// CheckSum field (every PE image does: it begins with "MZ").
std::optional<uint32_t> UpdatedPeChecksum(uint32_t storedChecksum, uint64_t fileSize, uint32_t checksumOffset,
                                          uint64_t offset, const uint8_t* before, const uint8_t* after,
                                          size_t count);
