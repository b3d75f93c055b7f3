// Which tag a download gets, decided from its file name and query alone so
// that the same URL always gives the same bytes (a resumed download continues
// the same file).
//
// Query keys the configuration ignores are dropped first. Without a token
// secret, each remaining query parameter is a tag key: it must be one of the
// allowed keys, given once, with a value of at most 1024 bytes that
// TagValueFault accepts and its pattern matches as a whole. With a secret, the
// query is exactly
//   tag=TEXT&expires=UNIX_SECONDS&sig=HEX
// where UNIX_SECONDS is a decimal number without leading zeros, at most the
// configured lifetime ahead, and HEX is the lower- or upper-case hex
// HMAC-SHA-256, keyed with the secret, of "UNIX_SECONDS\nNAME\nTEXT" (NAME:
// the file's name, so a token downloads only that file), and TEXT is
// key=value pairs joined by '&' that must pass the same checks. Either way the
// fixed keys come first.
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

// The tag for a download of the file `name` with the (already percent-decoded)
// query `query`, at `now` (Unix seconds), or the reason to refuse it. The tag
// also passes the tag tool's text rules (length, quotes, NUL); whether it
// fits a file's reserved room is the caller's check.
TagDecision DecideTag(const ServeConfig& config, const std::string& name, const QueryPairs& query, int64_t now);

// The hex HMAC-SHA-256 that a token for `tag` on the file `name` expiring at
// `expires` carries: what the publisher's website computes (lower-case hex).
std::string TokenSignature(const std::string& secret, int64_t expires, const std::string& name,
                           const std::string& tag);
