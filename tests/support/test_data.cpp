/*
 * Generates deterministic test contents from a small linear congruential generator seeded per
 * call. PatternData fills bytes straight from it, while X86LikeCode uses it to choose between
 * branch instructions with 32-bit relative displacements and filler bytes.
 */
#include "test_data.h"

#include <cstdint>

namespace {

class Random {
public:
  // The XOR with a fixed constant keeps seed 0 from starting the generator at state 0.
  explicit Random(unsigned seed) : state_(0x9E3779B9u ^ seed) {}
  uint32_t Next() {
    state_ = state_ * 1664525u + 1013904223u;
    // The low bits of a power-of-two-modulus generator repeat with short periods, so only the top
    // 24 bits are returned.
    return state_ >> 8;
  }

private:
  uint32_t state_;
};

}  // namespace

std::string PatternData(size_t size, unsigned seed) {
  Random random(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random.Next());
  return data;
}

std::string X86LikeCode(size_t size, unsigned seed) {
  Random random(seed);
  std::string code;
  code.reserve(size + 8);
  while (code.size() < size) {
    const uint32_t choice = random.Next() % 16;
    if (choice < 3) {
      // A branch: E8, E9, or 0F 8x, then a little-endian relative target.
      if (choice == 0) code += '\xE8';
      if (choice == 1) code += '\xE9';
      if (choice == 2) {
        code += '\x0F';
        code += static_cast<char>(0x80 | (random.Next() & 0x0F));
      }
      // About seven in eight targets fall in 0..size; the rest lie at 0x40000000 or beyond.
      const bool inside = random.Next() % 8 != 0;
      // The displacement is relative to the end of its own four bytes; the subtraction wraps
      // modulo 2^32 for backward targets.
      const int64_t here = static_cast<int64_t>(code.size()) + 4;
      const int64_t target = inside ? static_cast<int64_t>(random.Next() % (size + 1)) : 0x40000000 + random.Next();
      const uint32_t relative = static_cast<uint32_t>(target - here);
      for (int i = 0; i < 4; ++i) code += static_cast<char>(relative >> (8 * i));
    } else {
      // Filler that is never an opcode of interest by itself.
      uint8_t byte = static_cast<uint8_t>(random.Next());
      // Filler that would be a branch opcode becomes 0x90 so that only the generated branches
      // carry targets.
      if (byte == 0xE8 || byte == 0xE9 || byte == 0x0F) byte = 0x90;
      code += static_cast<char>(byte);
    }
  }
  // A final branch can run up to five bytes past `size` (reserve allows for it); it is cut here,
  // leaving a partial displacement.
  code.resize(size);
  return code;
}
