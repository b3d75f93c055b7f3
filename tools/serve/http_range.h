// The Range request header, single ranges only ("bytes=A-B", "bytes=A-",
// "bytes=-N"). Several ranges, other units or a malformed header are answered
// with the whole file, as HTTP allows a server to do.
#pragma once

#include <cstdint>
#include <string>

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

enum class RangeAnswer { Whole, Partial, Unsatisfiable };

// How to answer `header` (nullptr: no Range header) for a body of `size`
// bytes; `range` is set for Partial (clipped to the body).
RangeAnswer AnswerRange(const char* header, uint64_t size, ByteRange& range);
