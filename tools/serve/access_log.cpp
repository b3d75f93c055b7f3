/*
 * Turns an AccessRecord into one space-separated log line, passing every client-supplied field
 * through EscapeLogField so that each stays a single token; only the quoted tag and note keep
 * their spaces.
 */
#include "access_log.h"

#include <cstdio>

std::string EscapeLogField(std::string_view text, bool keepSpaces) {
  if (text.empty()) return "-";
  static const char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A space outside the quotes would split a field, and a raw backslash or quote could not be
    // told from the escapes and quotes the line adds; a byte such as 0xC3 becomes \xc3, high
    // nibble first.
    const bool plain = (byte > 0x20 && byte < 0x7F && c != '\\' && c != '"') || (byte == 0x20 && keepSpaces);
    if (plain) {
      escaped += c;
    } else {
      escaped += "\\x";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 15];
    }
  }
  return escaped;
}

std::string FormatAccessLine(const AccessRecord& record) {
  std::tm utc = {};
  gmtime_r(&record.time, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", &utc);
  char numbers[64];
  std::snprintf(numbers, sizeof(numbers), " %llu %.3f ", static_cast<unsigned long long>(record.bytes),
                record.seconds);
  std::string line = stamp;
  line += ' ';
  line += EscapeLogField(record.address, false);
  line += ' ';
  line += EscapeLogField(record.method, false);
  line += ' ';
  line += EscapeLogField(record.path, false);
  line += ' ';
  line += record.status == 0 ? std::string("-") : std::to_string(record.status);
  line += numbers;
  line += '"' + EscapeLogField(record.tag, true) + "\" \"" + EscapeLogField(record.note, true) + "\"\n";
  return line;
}
