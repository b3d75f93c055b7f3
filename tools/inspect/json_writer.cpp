/*
 * Builds JSON text incrementally in out_. It keeps one flag per open container, which decides
 * where commas and indentation go, and a flag after Key so that the value follows on the same
 * line. String checks the whole value with IsValidUtf8 first and then escapes it byte by byte;
 * when the value is not valid UTF-8, bytes of 0x80 and above are re-encoded as Latin-1 code
 * points.
 */
#include "json_writer.h"

#include <cstdio>

namespace {

// Called only with single bytes, so the two-byte form is enough; for example 0xE9 becomes C3 A9.
void AppendCodePoint(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    // Checks that the sequence is complete before reading the continuation bytes, so a truncated
    // sequence at the end of the text is rejected.
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      code = code << 6 | (byte(i + k) & 0x3F);
    }
    // Two-byte overlong forms are already excluded by the lead range starting at 0xC2. Here
    // three-byte overlongs and surrogates are rejected: E0 80 80 decodes to 0, which is below
    // 0x800, and so fails.
    if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code < 0xE000))) ||
        (length == 4 && (code < 0x10000 || code > 0x10FFFF))) {
      return false;
    }
    i += length;
  }
  return true;
}

// Right after a Key the value goes on the same line, and at top level nothing is added. Inside a
// container a comma is added before every value but the first, then a newline and two spaces per
// open level.
void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  out_ += '\n';
  out_.append(2 * empty_.size(), ' ');
}

void JsonWriter::Open(char bracket) {
  BeforeValue();
  out_ += bracket;
  empty_.push_back(true);
}

// An empty container closes on the same line, giving "{}" or "[]". A non-empty one closes on a new
// line at its parent's indentation.
void JsonWriter::Close(char bracket) {
  const bool wasEmpty = empty_.back();
  empty_.pop_back();
  if (!wasEmpty) {
    out_ += '\n';
    out_.append(2 * empty_.size(), ' ');
  }
  out_ += bracket;
}

void JsonWriter::BeginObject() { Open('{'); }
void JsonWriter::EndObject() { Close('}'); }
void JsonWriter::BeginArray() { Open('['); }
void JsonWriter::EndArray() { Close(']'); }

// The key goes through String, so it is escaped like any value and placed after a comma as needed;
// afterKey_ then stops the value from adding a second comma or a line break.
void JsonWriter::Key(const std::string& key) {
  String(key);
  out_ += ": ";
  afterKey_ = true;
}

void JsonWriter::String(const std::string& value) {
  BeforeValue();
  const bool utf8 = IsValidUtf8(value);
  out_ += '"';
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          out_ += escaped;
        } else if (byte >= 0x80 && !utf8) {
          AppendCodePoint(out_, byte);
        } else {
          out_ += c;
        }
    }
  }
  out_ += '"';
}

void JsonWriter::Number(uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}
