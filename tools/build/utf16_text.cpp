/*
 * Decodes UTF-8 one sequence at a time and appends each code point as one UTF-16 unit or as a
 * surrogate pair, throwing at the first bad sequence.
 */
#include "utf16_text.h"

#include "tool_error.h"

std::u16string Utf8ToUtf16(const std::string& text, const std::string& what) {
  std::u16string out;
  auto bad = [&]() { return ToolError(what + " is not valid UTF-8"); };
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    uint32_t c = 0;
    size_t extra = 0;
    uint32_t least = 0;
    if (lead < 0x80) {
      c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      c = lead & 0x1F, extra = 1, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      c = lead & 0x0F, extra = 2, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      c = lead & 0x07, extra = 3, least = 0x10000;
    } else {
      throw bad();
    }
    // Fewer than `extra` bytes remain after the lead byte.
    if (text.size() - i <= extra) throw bad();
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) throw bad();
      c = c << 6 | (next & 0x3F);
    }
    // `least` rejects overlong forms; e.g. C0 80 decodes to 0, which is below 0x80.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) throw bad();
    i += 1 + extra;
    // E.g. U+1F600 minus 0x10000 is 0xF600, which gives 0xD83D and then 0xDE00.
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}
