// The strings of a version resource (VS_VERSIONINFO): CompanyName,
// FileVersion, OriginalFilename and the rest, from every string table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Key and value, converted from UTF-16 to UTF-8, in the order they appear.
using VersionStrings = std::vector<std::pair<std::string, std::string>>;

// Reads the String entries under StringFileInfo in the `size` bytes at
// `block`. Blocks that run past their parent or the data, and text without a
// terminator, are cut at the limit rather than refused; whatever cannot be
// read is skipped. Never throws for any input bytes (std::bad_alloc aside).
VersionStrings ReadVersionStrings(const uint8_t* block, size_t size);

// UTF-8 for `length` UTF-16 code units at `text` (little-endian bytes); an
// unpaired surrogate becomes U+FFFD.
std::string Utf16LeToUtf8(const uint8_t* text, size_t length);

// What a version block says beyond the flat list of strings: the numbers of
// its fixed part, its string tables by their keys ("040904b0"), and its
// Translation entries (language, code page).
struct VersionDetails {
  bool fixedPresent = false;  // a fixed part with the 0xFEEF04BD signature
  uint32_t fileVersionMs = 0, fileVersionLs = 0, productVersionMs = 0, productVersionLs = 0;
  std::vector<std::pair<std::string, VersionStrings>> tables;
  std::vector<std::pair<uint16_t, uint16_t>> translations;
};

// Reads them with the bounds of ReadVersionStrings; never throws for any
// input bytes (std::bad_alloc aside).
VersionDetails ReadVersionDetails(const uint8_t* block, size_t size);
