#include "pe_checksum_update.h"

namespace {

constexpr uint64_t kOnesComplementModulus = 0xFFFF;

// What `count` bytes at `offset` add to the word sum, reduced modulo 0xFFFF
// (a byte at an even offset is a word's low byte, at an odd one its high byte).
uint64_t Contribution(uint64_t offset, const uint8_t* bytes, size_t count, uint32_t checksumOffset) {
  uint64_t sum = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t at = offset + i;
    if (at >= checksumOffset && at < uint64_t{checksumOffset} + 4) continue;
    sum += (at % 2 == 0) ? bytes[i] : uint64_t{bytes[i]} << 8;
  }
  return sum % kOnesComplementModulus;
}

}  // namespace

std::optional<uint32_t> UpdatedPeChecksum(uint32_t storedChecksum, uint64_t fileSize, uint32_t checksumOffset,
                                          uint64_t offset, const uint8_t* before, const uint8_t* after,
                                          size_t count) {
  const uint32_t oldSum = storedChecksum - static_cast<uint32_t>(fileSize);
  if (oldSum > 0xFFFF) return std::nullopt;
  // Folding with end-around carry keeps a positive total's residue modulo
  // 0xFFFF and never yields 0 for it: residue 0 is written as 0xFFFF. The
  // total stays positive because the file holds a nonzero word elsewhere.
  const uint64_t residue = (oldSum % kOnesComplementModulus + kOnesComplementModulus -
                            Contribution(offset, before, count, checksumOffset) +
                            Contribution(offset, after, count, checksumOffset)) %
                           kOnesComplementModulus;
  const uint32_t newSum = residue == 0 ? 0xFFFF : static_cast<uint32_t>(residue);
  return newSum + static_cast<uint32_t>(fileSize);
}
