/*
 * Builds the bytes of a Windows version resource, plus the parsing and default filling behind it.
 * BuildVersionResource assembles a tree of Node objects and serializes it with one recursive
 * Write. The root's value is the fixed file info, a StringFileInfo child holds one string table
 * per language, and a VarFileInfo child's Translation value lists the same languages.
 * ResolvedVersionStrings merges the shared and per-language strings and adds defaults.
 */
#include "version_resource.h"

#include <algorithm>
#include <cstdio>

#include "byte_order.h"
#include "tool_error.h"
#include "utf16_text.h"

namespace {

constexpr uint32_t kFixedSignature = 0xFEEF04BDu;
constexpr uint32_t kFixedStructVersion = 0x00010000u;
constexpr uint32_t kFileFlagsMask = 0x3F;
constexpr uint32_t kOsNtWindows32 = 0x00040004u;
constexpr uint32_t kFileTypeApp = 1;
constexpr uint16_t kUnicodeCodePage = 1200;
constexpr size_t kMaxKeyUnits = 256;
constexpr size_t kMaxValueUnits = 4096;

// A linear search that returns the first entry with the key, or null; the lists keep insertion
// order.
const std::string* Find(const VersionStringList& list, const std::string& key) {
  for (const auto& [k, v] : list)
    if (k == key) return &v;
  return nullptr;
}

// Replaces the first entry with `key` or appends a new one, so an existing key keeps its place.
void Set(VersionStringList& list, const std::string& key, const std::string& value) {
  for (auto& [k, v] : list) {
    if (k == key) {
      v = value;
      return;
    }
  }
  list.emplace_back(key, value);
}

// One node of the block: length, value length, type, key, value, children,
// each part starting on a 32-bit boundary.
class Node {
public:
  Node(const std::u16string& key, uint16_t type) : key_(key), type_(type) {}

  // For binary values the length field counts bytes, whereas SetTextValue counts UTF-16
  // characters.
  void SetBinaryValue(std::vector<uint8_t> value) {
    value_ = std::move(value);
    valueLength_ = value_.size();
  }
  void SetTextValue(const std::u16string& text) {
    value_.clear();
    for (char16_t c : text) value_.push_back(static_cast<uint8_t>(c)), value_.push_back(static_cast<uint8_t>(c >> 8));
    value_.push_back(0), value_.push_back(0);
    valueLength_ = text.size() + 1;  // in characters, the terminator included
  }
  Node& Add(Node child) {
    children_.push_back(std::move(child));
    return children_.back();
  }

  void Write(std::vector<uint8_t>& out) const {
    // Each node starts on a 4-byte boundary. Its 6 header bytes (length, value length, type) are
    // reserved now and filled in after the children, once the length is known.
    Pad(out);
    const size_t start = out.size();
    out.resize(start + 6);
    for (char16_t c : key_) out.push_back(static_cast<uint8_t>(c)), out.push_back(static_cast<uint8_t>(c >> 8));
    out.push_back(0), out.push_back(0);
    Pad(out);
    out.insert(out.end(), value_.begin(), value_.end());
    for (const Node& child : children_) child.Write(out);
    // The length runs from this node's header through its last child and excludes any padding a
    // following sibling adds.
    const size_t length = out.size() - start;
    if (length > 0xFFFF || valueLength_ > 0xFFFF)
      throw ToolError("the version strings take more than the 64 KiB a version block can hold");
    WriteLe16(out.data() + start, static_cast<uint16_t>(length));
    WriteLe16(out.data() + start + 2, static_cast<uint16_t>(valueLength_));
    WriteLe16(out.data() + start + 4, type_);
  }

private:
  static void Pad(std::vector<uint8_t>& out) { out.resize((out.size() + 3) / 4 * 4, 0); }

  std::u16string key_;
  uint16_t type_;
  std::vector<uint8_t> value_;
  size_t valueLength_ = 0;
  std::vector<Node> children_;
};

// Limits are counted in UTF-16 units, so a character above U+FFFF counts as two.
std::u16string CheckedText(const std::string& text, const std::string& what, size_t maxUnits) {
  const std::u16string wide = Utf8ToUtf16(text, what);
  if (wide.find(u'\0') != std::u16string::npos) throw ToolError(what + " holds a NUL character");
  if (wide.size() > maxUnits) throw ToolError(what + " is longer than " + std::to_string(maxUnits) + " characters");
  return wide;
}

}  // namespace

std::optional<VersionNumber> ParseVersionNumber(const std::string& text) {
  VersionNumber version{};
  size_t part = 0;
  size_t at = 0;
  while (true) {
    size_t digits = 0;
    uint32_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 6) {
      value = value * 10 + static_cast<uint32_t>(text[at++] - '0');
      ++digits;
    }
    // `part >= 4` catches a fifth number, as in "1.2.3.4.5".
    if (digits == 0 || value > 0xFFFF || part >= 4) return std::nullopt;
    version[part++] = static_cast<uint16_t>(value);
    if (at == text.size()) break;
    if (text[at++] != '.') return std::nullopt;
  }
  if (part != 4) return std::nullopt;
  return version;
}

std::string VersionText(const VersionNumber& version) {
  return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]) + "." +
         std::to_string(version[3]);
}

const std::vector<std::string>& StandardVersionKeys() {
  static const std::vector<std::string> keys = {"CompanyName",      "FileDescription",  "FileVersion",
                                                "InternalName",     "LegalCopyright",   "LegalTrademarks",
                                                "OriginalFilename", "ProductName",      "ProductVersion",
                                                "Comments"};
  return keys;
}

std::vector<uint16_t> VersionLanguages(const VersionSettings& settings) {
  if (!settings.languages.empty()) return settings.languages;
  // With no languages given, a single table for language 0x0409 is written.
  return {0x0409};
}

VersionStringList ResolvedVersionStrings(const VersionSettings& settings, uint16_t language,
                                         const std::string& fileName) {
  VersionStringList given = settings.strings;
  const auto own = settings.languageStrings.find(language);
  if (own != settings.languageStrings.end())
    for (const auto& [key, value] : own->second) Set(given, key, value);
  const VersionNumber file = settings.fileVersion ? *settings.fileVersion : settings.productVersion.value_or(VersionNumber{});
  const VersionNumber product = settings.productVersion ? *settings.productVersion : file;
  VersionStringList defaults;
  defaults.emplace_back("FileVersion", VersionText(file));
  defaults.emplace_back("ProductVersion", VersionText(product));
  if (!fileName.empty()) {
    defaults.emplace_back("OriginalFilename", fileName);
    std::string stem = fileName;
    // A trailing .exe of any case is dropped only from names longer than four characters, so
    // "Setup.EXE" gives "Setup" while ".exe" stays as it is.
    if (stem.size() > 4) {
      std::string tail = stem.substr(stem.size() - 4);
      std::transform(tail.begin(), tail.end(), tail.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
      if (tail == ".exe") stem.resize(stem.size() - 4);
    }
    defaults.emplace_back("InternalName", stem);
  }
  // ProductName and FileDescription each fill the other only when the other is absent. Both tests
  // look at `given` before any default is merged.
  if (const std::string* name = Find(given, "ProductName"); name != nullptr && !Find(given, "FileDescription"))
    defaults.emplace_back("FileDescription", *name);
  if (const std::string* description = Find(given, "FileDescription");
      description != nullptr && !Find(given, "ProductName"))
    defaults.emplace_back("ProductName", *description);
  // Defaults are added only for keys still missing, so strings from the settings win.
  for (const auto& [key, value] : defaults)
    if (!Find(given, key)) given.emplace_back(key, value);

  // Standard keys come first, in StandardVersionKeys order, followed by other keys in the order
  // given.
  VersionStringList ordered;
  for (const std::string& key : StandardVersionKeys())
    if (const std::string* value = Find(given, key)) ordered.emplace_back(key, *value);
  for (const auto& entry : given)
    if (std::find(StandardVersionKeys().begin(), StandardVersionKeys().end(), entry.first) ==
        StandardVersionKeys().end())
      ordered.push_back(entry);
  return ordered;
}

std::vector<uint8_t> BuildVersionResource(const VersionSettings& settings, const std::string& fileName) {
  if (!settings.fileVersion && !settings.productVersion)
    throw ToolError("the version block needs a file-version or a product-version (such as 2.4.1.0)");
  const VersionNumber file = settings.fileVersion ? *settings.fileVersion : *settings.productVersion;
  const VersionNumber product = settings.productVersion ? *settings.productVersion : file;

  Node root(u"VS_VERSION_INFO", 0);
  std::vector<uint8_t> fixed(52, 0);
  const uint32_t fields[] = {kFixedSignature,
                             kFixedStructVersion,
                             uint32_t{file[0]} << 16 | file[1],
                             uint32_t{file[2]} << 16 | file[3],
                             uint32_t{product[0]} << 16 | product[1],
                             uint32_t{product[2]} << 16 | product[3],
                             kFileFlagsMask,
                             0,
                             kOsNtWindows32,
                             kFileTypeApp,
                             0,
                             0,
                             0};
  for (size_t i = 0; i < 13; ++i) WriteLe32(fixed.data() + 4 * i, fields[i]);
  root.SetBinaryValue(fixed);

  Node strings(u"StringFileInfo", 1);
  std::vector<uint8_t> translations;
  for (uint16_t language : VersionLanguages(settings)) {
    char name[9];
    // The table key is the language and code page as eight hex digits, e.g. 0x0409 with 1200 gives
    // "040904b0".
    std::snprintf(name, sizeof(name), "%04x%04x", language, kUnicodeCodePage);
    Node table(Utf8ToUtf16(name, "a language"), 1);
    for (const auto& [key, value] : ResolvedVersionStrings(settings, language, fileName)) {
      // An empty key is refused here because CheckedText does not check for it.
      if (key.empty()) throw ToolError("a version string has an empty key");
      Node entry(CheckedText(key, "version key '" + key + "'", kMaxKeyUnits), 1);
      entry.SetTextValue(CheckedText(value, "the value of version key '" + key + "'", kMaxValueUnits));
      table.Add(std::move(entry));
    }
    strings.Add(std::move(table));
    // Each Translation entry takes 4 bytes, the language then the code page, in the same order as
    // the string tables.
    translations.resize(translations.size() + 4);
    WriteLe16(translations.data() + translations.size() - 4, language);
    WriteLe16(translations.data() + translations.size() - 2, kUnicodeCodePage);
  }
  root.Add(std::move(strings));
  Node variables(u"VarFileInfo", 1);
  Node translation(u"Translation", 0);
  translation.SetBinaryValue(translations);
  variables.Add(std::move(translation));
  root.Add(std::move(variables));

  std::vector<uint8_t> out;
  root.Write(out);
  return out;
}
