/*
 * Checks one tag value byte by byte and returns the first fault as a phrase, or "" when there is
 * none. ASCII passes except '&', '"', NUL and control characters. Other bytes must form
 * well-formed UTF-8 of 2 to 4 bytes, as the table below describes, with no C1 control character.
 */
#include "tag_value.h"

#include <cstdint>
#include <cstdio>

namespace {

// "WHAT at byte OFFSET WHY".
std::string At(const std::string& what, size_t offset, const std::string& why = {}) {
  // For example, At("contains '&'", 3, ", which…") gives "contains '&' at byte 3, which…".
  return what + " at byte " + std::to_string(offset) + why;
}

std::string NotUtf8(size_t offset, const char* why) { return At("is not UTF-8", offset, std::string(" (") + why + ")"); }

std::string ControlCharacter(size_t offset, uint32_t code) {
  char text[16];
  // Padded to at least four hex digits: 0x1B gives "U+001B".
  std::snprintf(text, sizeof(text), "U+%04X", static_cast<unsigned>(code));
  return At(std::string("contains the control character ") + text, offset);
}

struct MultiByteForm {
  uint8_t firstLead, lastLead;  // the lead bytes of this length
  size_t length;
  uint8_t leadBits;   // the code point's bits in the lead byte
  uint32_t smallest;  // below this, the form is overlong
};
// Leads 0xC0 and 0xC1 only begin overlong forms and 0xF5 to 0xFF go past U+10FFFF, so the table
// leaves them out. For example, C3 A9 gives (0xC3 & 0x1F) << 6 | 0x29 = 0xE9.
constexpr MultiByteForm kMultiByteForms[] = {
    {0xC2, 0xDF, 2, 0x1F, 0x80},
    {0xE0, 0xEF, 3, 0x0F, 0x800},
    {0xF0, 0xF4, 4, 0x07, 0x10000},
};

}  // namespace

std::string TagValueFault(const std::string& value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
  const size_t size = value.size();
  for (size_t at = 0; at < size;) {
    const uint8_t lead = bytes[at];
    if (lead < 0x80) {
      if (lead == '&') return At("contains '&'", at, ", which separates the tag's keys");
      if (lead == '"') return At("contains a double quote", at, ", which the stub refuses");
      if (lead == 0) return At("contains a NUL", at);
      if (lead < 0x20 || lead == 0x7F) return ControlCharacter(at, lead);
      ++at;
      continue;
    }
    const MultiByteForm* form = nullptr;
    for (const MultiByteForm& candidate : kMultiByteForms) {
      if (lead >= candidate.firstLead && lead <= candidate.lastLead) form = &candidate;
    }
    if (form == nullptr) return NotUtf8(at, "a byte that cannot begin a character");
    const size_t length = form->length;
    uint32_t code = lead & form->leadBits;
    // The length is checked before the continuation bytes are read, which keeps every read inside
    // the string.
    if (size - at < length) return NotUtf8(at, "a character cut short");
    for (size_t i = 1; i < length; ++i) {
      if ((bytes[at + i] & 0xC0) != 0x80) return NotUtf8(at, "a character cut short");
      code = code << 6 | (bytes[at + i] & 0x3Fu);
    }
    // For example, E0 80 80 decodes to 0, below 0x800, so it is overlong.
    if (code < form->smallest) return NotUtf8(at, "an overlong form");
    if (code >= 0xD800 && code <= 0xDFFF) return NotUtf8(at, "a surrogate");
    if (code > 0x10FFFF) return NotUtf8(at, "past U+10FFFF");
    // C2 80 to C2 9F encode U+0080 to U+009F, the C1 controls, which are refused like ASCII
    // control characters.
    if (code >= 0x80 && code <= 0x9F) return ControlCharacter(at, code);
    at += length;
  }
  return {};
}
