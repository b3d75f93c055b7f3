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
#include <regex>
#include <string>
#include <vector>

#include "client_address.h"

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
  unsigned maxConnections = 4096;
  unsigned maxConnectionsPerAddress = 64;  // 0: no limit; trusted proxies have none
  unsigned headerTimeout = 10;             // seconds
  std::vector<AddressPrefix> trustedProxies;
};

// Parses the text of a configuration file. `path` names the file in messages
// and anchors a relative directory or token-secret-file. Throws ToolError "PATH:LINE:
// reason" for an unknown setting, a missing or repeated value, a bad address,
// port, key name or pattern, a key both fixed and allowed or given twice, a
// fixed value that the tag rules refuse, an unreadable or empty secret, or a
// missing directory setting.
ServeConfig ParseServeConfig(const std::string& text, const std::string& path);

// Reads and parses the configuration file at `path`. Throws ToolError.
ServeConfig LoadServeConfig(const std::string& path);
