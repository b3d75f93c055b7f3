// The installer's version block (VS_VERSIONINFO): numeric versions, the
// standard strings and extra keys, one string table per language.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using VersionNumber = std::array<uint16_t, 4>;

// "2.4.1.0": exactly four parts, each 0-65535 in decimal without sign.
// Empty for anything else.
std::optional<VersionNumber> ParseVersionNumber(const std::string& text);
std::string VersionText(const VersionNumber& version);

// Key and value, UTF-8, in the order given.
using VersionStringList = std::vector<std::pair<std::string, std::string>>;

struct VersionSettings {
  std::optional<VersionNumber> fileVersion;
  std::optional<VersionNumber> productVersion;
  std::vector<uint16_t> languages;  // Translation entries in order; empty: English (United States)
  VersionStringList strings;        // for every language
  std::map<uint16_t, VersionStringList> languageStrings;  // per language, over `strings`

  bool Any() const {
    return fileVersion || productVersion || !languages.empty() || !strings.empty() || !languageStrings.empty();
  }
};

// The standard string keys, in the order they are written.
const std::vector<std::string>& StandardVersionKeys();

// The strings of one language, defaults filled in: FileVersion and
// ProductVersion from the numbers, OriginalFilename from `fileName`,
// InternalName from it without ".exe", ProductName and FileDescription from
// each other. Standard keys first in their order, then extra keys as given.
VersionStringList ResolvedVersionStrings(const VersionSettings& settings, uint16_t language,
                                         const std::string& fileName);

// The languages written: `settings.languages`, or English (United States).
std::vector<uint16_t> VersionLanguages(const VersionSettings& settings);

// The resource's bytes: the fixed part (signature 0xFEEF04BD, the two
// numbers, no flags, VOS_NT_WINDOWS32, VFT_APP), a StringFileInfo with one
// table per language ("040704b0": the language and Unicode), and a
// VarFileInfo whose Translation lists each language with code page 1200.
// A missing number is the other one. Throws ToolError when neither number is
// set, a key is empty or longer than 256 characters, a value is longer than
// 4,096, a key or value holds a NUL or is not UTF-8, or the block would
// exceed the 64 KiB its lengths can express.
std::vector<uint8_t> BuildVersionResource(const VersionSettings& settings, const std::string& fileName);
