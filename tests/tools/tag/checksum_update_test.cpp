// The PE checksum updated from a patch alone must equal a full recomputation
// of the patched file, for any file and any patch.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "byte_order.h"
#include "pe_checksum_update.h"
#include "pe_image.h"

namespace {

struct Patch {
  size_t offset;
  Bytes after;
};

// Random files (odd and even lengths, some with long runs of 0xFF that make
// the sum carry) and random patches: odd and even offsets, lengths from one
// byte up, often right around or over the CheckSum field.
TEST(PeChecksumUpdate, MatchesAFullRecomputationForRandomFilesAndPatches) {
  std::mt19937 random(20261212);
  auto below = [&](size_t bound) { return static_cast<size_t>(random() % bound); };
  for (int round = 0; round < 3000; ++round) {
    const size_t size = 64 + below(600);
    Bytes file(size);
    const bool saturated = round % 3 == 0;
    for (uint8_t& byte : file) byte = saturated && below(8) != 0 ? 0xFF : static_cast<uint8_t>(random());
    file[0] = 'M';
    file[1] = 'Z';
    const uint32_t field = static_cast<uint32_t>(2 + below(size - 6));
    WriteLe32(&file[field], ComputePeChecksum(file, field));

    Patch patch;
    const size_t length = 1 + below(round % 2 == 0 ? 8 : 40);
    const bool nearField = below(3) == 0;
    const size_t lowest = nearField && field > length ? field - length : 0;
    patch.offset = std::min(lowest + below(nearField ? length + 8 : size), size - length);
    patch.after.resize(length);
    for (uint8_t& byte : patch.after) byte = saturated ? 0xFF - static_cast<uint8_t>(below(2)) : static_cast<uint8_t>(random());

    const Bytes before(file.begin() + static_cast<std::ptrdiff_t>(patch.offset),
                       file.begin() + static_cast<std::ptrdiff_t>(patch.offset + length));
    const std::optional<uint32_t> updated = UpdatedPeChecksum(ReadLe32(&file[field]), size, field, patch.offset,
                                                              before.data(), patch.after.data(), length);
    std::copy(patch.after.begin(), patch.after.end(), file.begin() + static_cast<std::ptrdiff_t>(patch.offset));
    ASSERT_TRUE(updated.has_value());
    ASSERT_EQ(*updated, ComputePeChecksum(file, field))
        << "round " << round << ": size " << size << ", field at " << field << ", patch of " << length << " at "
        << patch.offset;
  }
}

// Where the sum lands exactly on a multiple of 0xFFFF, the fold gives 0xFFFF,
// never 0; the update must agree.
TEST(PeChecksumUpdate, KeepsTheFoldOfAFullMultipleOf0xFFFF) {
  Bytes file = {'M', 'Z', 0, 0, 0, 0, 0x00, 0x00};
  const uint32_t field = 2;
  // 'MZ' is 0x5A4D; 0xFFFF - 0x5A4D = 0xA5B2 makes the total 0xFFFF.
  const uint8_t after[2] = {0xB2, 0xA5};
  WriteLe32(&file[field], ComputePeChecksum(file, field));
  const uint8_t before[2] = {0, 0};
  const std::optional<uint32_t> updated = UpdatedPeChecksum(ReadLe32(&file[field]), file.size(), field, 6, before, after, 2);
  file[6] = after[0];
  file[7] = after[1];
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(*updated, ComputePeChecksum(file, field));
  EXPECT_EQ(*updated, 0xFFFFu + 8);
}

TEST(PeChecksumUpdate, RefusesAStoredChecksumThatCannotBeOne) {
  const uint8_t bytes[2] = {1, 2};
  EXPECT_FALSE(UpdatedPeChecksum(0, 1000, 64, 100, bytes, bytes, 2).has_value()) << "never filled in";
  EXPECT_FALSE(UpdatedPeChecksum(1000 + 0x10000, 1000, 64, 100, bytes, bytes, 2).has_value()) << "sum over 16 bits";
}

}  // namespace
