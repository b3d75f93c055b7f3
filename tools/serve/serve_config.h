// The configuration of `stubkit serve`: a small text file, one setting per
// line ("NAME VALUE", '#' begins a comment line):
//
//   directory /srv/stubs                 the signed stubs served (required)
//   listen 127.0.0.1:8080                address and port (port 0: any free one)
//   threads 4                            worker threads
//   fixed appguid={8A69D345-...}         a key=value the server adds to every tag
//   allow lang [a-z]{2}(-[A-Z]{2})?      a key the download may set, with the
//                                        pattern its whole value must match
//   token-secret-file /etc/stubkit/key   require a signed token (see tag_request.h);
//   token-secret TEXT                    the secret from a file or inline
//   non-ascii-tags yes                   let tags hold bytes outside printable
//                                        ASCII (default no: see TagCharset)
//
// Fixed keys come first in the tag, in the file's order, then allowed keys in
// the file's order.
#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "tag_record.h"

struct AllowedKey {
  std::string name;
  std::string pattern;
  std::regex matcher;
};

struct FixedKey {
  std::string name;
  std::string value;
};

struct ServeConfig {
  std::string directory;
  std::string address = "127.0.0.1";
  uint16_t port = 8080;
  unsigned threads = 4;
  std::vector<FixedKey> fixed;
  std::vector<AllowedKey> allowed;
  std::string secret;  // empty: no token; otherwise every download needs one
  // What tags may hold: fixed values and the values a download sets.
  TagCharset tagCharset = TagCharset::PrintableAscii;
};

// Parses the text of a configuration file. `path` names the file in messages
// and anchors a relative directory or token-secret-file. Throws ToolError "PATH:LINE:
// reason" for an unknown setting, a missing or repeated value, a bad address,
// port, key name or pattern, a key both fixed and allowed or given twice, a
// fixed value that the tag rules refuse (with the configured charset), an
// unreadable or empty secret, a non-ascii-tags value other than yes or no, or a
// missing directory setting.
ServeConfig ParseServeConfig(const std::string& text, const std::string& path);

// Reads and parses the configuration file at `path`. Throws ToolError.
ServeConfig LoadServeConfig(const std::string& path);
