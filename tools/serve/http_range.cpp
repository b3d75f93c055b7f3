/*
 * Parses one "bytes=" range into an inclusive range clipped to the body, answering the whole body
 * for anything else.
 */
#include "http_range.h"

#include <algorithm>
#include <cctype>

namespace {

bool ParseNumber(const std::string& text, uint64_t& value) {
  // Nineteen digits always fit in 64 bits, so stoull cannot throw; isdigit refuses a sign.
  if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
  value = std::stoull(text);
  return true;
}

}  // namespace

RangeAnswer AnswerRange(const char* header, uint64_t size, ByteRange& range) {
  if (header == nullptr) return RangeAnswer::Whole;
  std::string text(header);
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; }), text.end());
  const std::string unit = "bytes=";
  if (text.compare(0, unit.size(), unit) != 0) return RangeAnswer::Whole;
  const std::string ranges = text.substr(unit.size());
  if (ranges.find(',') != std::string::npos) return RangeAnswer::Whole;
  const size_t dash = ranges.find('-');
  if (dash == std::string::npos) return RangeAnswer::Whole;
  const std::string from = ranges.substr(0, dash);
  const std::string to = ranges.substr(dash + 1);
  uint64_t first = 0;
  uint64_t last = 0;
  if (from.empty()) {
    uint64_t suffix = 0;
    if (!ParseNumber(to, suffix)) return RangeAnswer::Whole;
    if (suffix == 0 || size == 0) return RangeAnswer::Unsatisfiable;
    // The last N bytes, all of them when N reaches the size: bytes=-500 of 1200 gives 700-1199.
    range.first = suffix >= size ? 0 : size - suffix;
    range.last = size - 1;
    return RangeAnswer::Partial;
  }
  if (!ParseNumber(from, first)) return RangeAnswer::Whole;
  if (to.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else if (!ParseNumber(to, last) || last < first) {
    return RangeAnswer::Whole;
  }
  if (first >= size) return RangeAnswer::Unsatisfiable;
  range.first = first;
  // bytes=100-5000 of 1200 gives 100-1199; a start at or past the end was answered Unsatisfiable
  // just above.
  range.last = std::min(last, size - 1);
  return RangeAnswer::Partial;
}
