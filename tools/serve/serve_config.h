// The configuration of `stubkit serve`: a small text file, one setting per
// line ("NAME VALUE"; a line that begins with '#' is a comment):
//
//   directory /srv/stubs                 the signed stubs served (required)
//   listen 127.0.0.1:8080                address and port (port 0: any free one)
//   threads 4                            worker threads
//   fixed appguid={8A69D345-...}         a key=value the server adds to every tag
//   allow lang [a-z]{2}(-[A-Z]{2})?      a key the download may set, with the
//                                        RE2 pattern its whole value must match
//   ignore utm_*                         a query key dropped before the tag is
//                                        decided (a trailing '*': any key with
//                                        that prefix)
//   token-secret-file /etc/stubkit/key   require a signed token (see tag_request.h);
//   token-secret TEXT                    the secret from a file or inline
//   non-ascii-tags yes                   let tags hold bytes outside printable
//                                        ASCII (default no: see TagCharset)
//   token-max-lifetime 86400             the furthest ahead a token may expire
//   max-connections 4096                 connections open at once, in all
//   max-connections-per-address 64       from one client address (0: no limit)
//   header-timeout 10                    seconds for a whole request header
//   trust-proxy 10.0.0.0/8               a proxy whose X-Forwarded-For names
//                                        the client (repeatable)
//
// Fixed keys come first in the tag, in the file's order, then allowed keys in
// the file's order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client_address.h"
#include "tag_record.h"

namespace re2 {
class RE2;
}

struct AllowedKey {
  std::string name;
  std::string pattern;
  std::shared_ptr<const re2::RE2> matcher;  // matches in time linear in the value
};

struct FixedKey {
  std::string name;
  std::string value;
};

// Tokens expire at most this far ahead unless token-max-lifetime says otherwise.
constexpr int64_t kDefaultTokenMaxLifetime = 30 * 24 * 3600;
// A shorter token secret is refused: an HMAC key of a few bytes can be guessed
// by trying, and every token signed with it then forged.
constexpr size_t kShortestTokenSecret = 16;

struct ServeConfig {
  std::string directory;
  std::string address = "127.0.0.1";
  uint16_t port = 8080;
  std::string listenWhere;  // "FILE:LINE" of the listen setting (FILE when absent), for messages
  unsigned threads = 4;
  std::vector<FixedKey> fixed;
  std::string fixedWhere;  // "FILE:LINE" of the last fixed setting
  std::vector<AllowedKey> allowed;
  std::vector<std::string> ignored;  // key names, or prefixes ending in '*'
  std::string secret;  // empty: no token; otherwise every download needs one
  // What tags may hold: fixed values and the values a download sets.
  TagCharset tagCharset = TagCharset::PrintableAscii;
  int64_t tokenMaxLifetime = kDefaultTokenMaxLifetime;
  unsigned maxConnections = 4096;
  unsigned maxConnectionsPerAddress = 64;  // 0: no limit; trusted proxies have none
  unsigned headerTimeout = 10;             // seconds
  std::vector<AddressPrefix> trustedProxies;
};

// True when the query key `key` is one the configuration drops.
bool IsIgnoredKey(const ServeConfig& config, const std::string& key);

// The part of every tag that the fixed keys make ("" when there are none).
std::string FixedTagText(const ServeConfig& config);

// Parses the text of a configuration file. `path` names the file in messages
// and anchors a relative directory or token-secret-file. Throws ToolError
// "PATH:LINE: reason" for an unknown setting, a missing or repeated value, a
// value followed by what looks like a comment (" #"), a bad address, port,
// key name or lifetime, a pattern RE2 cannot take, a key both fixed and
// allowed or given twice (also when the two differ only in case), an ignore
// that would drop a fixed or allowed key (or a token's), a fixed value that
// TagValueFault refuses or fixed keys that make a tag CheckTagText refuses
// (with the configured charset), a non-ascii-tags value other than yes or no,
// and "PATH: reason" for an unreadable, empty or too short secret, both
// secret settings, token-max-lifetime without a secret, or a missing
// directory setting.
ServeConfig ParseServeConfig(const std::string& text, const std::string& path);

// Reads and parses the configuration file at `path`, which must be a regular
// file. Throws ToolError.
ServeConfig LoadServeConfig(const std::string& path);
