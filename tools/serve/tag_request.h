// Which tag a download gets, decided from its query alone so that the same
// URL always gives the same bytes (a resumed download continues the same
// file).
//
// Without a token secret, each query parameter is a tag key: it must be one
// of the allowed keys, given once, with a value of at most 1024 bytes that its
// pattern matches as a whole. With a secret, the query is exactly
//   tag=TEXT&expires=UNIX_SECONDS&sig=HEX
// where HEX is the lower- or upper-case hex HMAC-SHA-256, keyed with the
// secret, of "UNIX_SECONDS\nTEXT", and TEXT is key=value pairs joined by '&'
// that must pass the same checks. Either way the fixed keys come first.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "serve_config.h"

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct TagDecision {
  bool allowed = false;
  std::string tag;     // when allowed
  std::string reason;  // when refused: why, for the log
};

// The tag for a download with the (already percent-decoded) query `query`,
// at `now` (Unix seconds), or the reason to refuse it. The tag also passes
// the tag tool's text rules (length, quotes, NUL); whether it fits a file's
// reserved room is the caller's check.
TagDecision DecideTag(const ServeConfig& config, const QueryPairs& query, int64_t now);

// The hex HMAC-SHA-256 that a token for `tag` expiring at `expires` carries:
// what the publisher's website computes (lower-case hex).
std::string TokenSignature(const std::string& secret, int64_t expires, const std::string& tag);
