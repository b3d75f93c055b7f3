/*
 * Parses a line-based settings file for a stub server into a ServeConfig, and rejects any
 * malformed, repeated or conflicting setting with a ToolError that names the file and, where it
 * can, the line. LoadServeConfig reads the file through ReadText and passes the text to
 * ParseServeConfig. ParseServeConfig walks the lines once, filling the config and setting aside
 * whatever can only be judged later: the secret file, the ignore patterns and where the lifetime
 * was given. After the loop it checks the fixed keys against the final charset, reads the secret
 * file, checks the secret's length and cross-checks the ignore patterns against the keys the
 * server needs. IsIgnoredKey and FixedTagText read a finished config.
 */
#include "serve_config.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "descriptor.h"
#include "tag_record.h"
#include "tag_value.h"
#include "tool_error.h"

namespace {

// A configuration file or secret larger than this is not one.
constexpr off_t kLargestSettingsFile = 1 << 20;
// token-max-lifetime: at most ten years.
constexpr int64_t kLongestTokenLifetime = int64_t{10} * 365 * 24 * 3600;

// True only for a nonempty name made of ASCII letters, digits, '_', '-' and '.'.
bool IsKeyName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

// ASCII-only lowercasing that ignores the locale, so keys compare case-insensitively. Bytes
// outside A–Z pass through unchanged.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Callers cap the length before calling std::stoul, so the conversion cannot overflow. For
// example, a port of at most five digits is at most 99999.
bool IsDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Strips spaces, tabs and carriage returns from both ends; the '\r' is what getline leaves behind
// on CRLF lines. Text that is all blanks gives an empty string.
std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// The whole of the regular file at `path`; `what` ("configuration file")
// names it in messages.
std::string ReadText(const std::string& path, const std::string& what) {
  // Non-blocking, so that a FIFO cannot stall the open; it is refused below.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.Get() < 0) throw ToolError("cannot read the " + what + " " + path + ": " + std::strerror(errno));
  struct stat status = {};
  if (::fstat(file.Get(), &status) != 0) throw ToolError("cannot examine " + path + ": " + std::strerror(errno));
  if (S_ISDIR(status.st_mode)) throw ToolError(path + " is a directory, not a " + what);
  if (!S_ISREG(status.st_mode)) throw ToolError(path + " is not a regular file, so it cannot be a " + what);
  // The size is checked before the buffer is allocated, so an oversized file never causes a large
  // allocation.
  if (status.st_size > kLargestSettingsFile) {
    throw ToolError(path + " is " + std::to_string(status.st_size) + " bytes long, too long for a " + what);
  }
  std::string text(static_cast<size_t>(status.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    // pread at an explicit offset, looped because a read may return fewer bytes than asked; EINTR
    // retries the same offset.
    const ssize_t got = ::pread(file.Get(), &text[done], text.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ToolError("cannot read the " + what + " " + path + ": " + std::strerror(errno));
    // Zero means the file shrank after fstat; the resize below keeps only the bytes actually read.
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  text.resize(done);
  return text;
}

// A trailing '*' makes the rest a case-sensitive prefix: "utm_*" matches "utm_source", and a lone
// "*" matches every key. Without it, only an exact match counts.
bool MatchesIgnore(const std::string& pattern, const std::string& key) {
  if (!pattern.empty() && pattern.back() == '*') return key.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return key == pattern;
}

// Keeps an ignore pattern with its "path:line" so the checks after parsing can point back at the
// ignore line.
struct Ignore {
  std::string pattern;
  std::string where;
};

}  // namespace

// True if any ignore pattern matches the key; with no ignore settings, no key is ignored.
bool IsIgnoredKey(const ServeConfig& config, const std::string& key) {
  return std::any_of(config.ignored.begin(), config.ignored.end(),
                     [&](const std::string& pattern) { return MatchesIgnore(pattern, key); });
}

// Joins the fixed keys in file order, so keys a=1 then b=2 give "a=1&b=2"; with no fixed keys the
// result is empty.
std::string FixedTagText(const ServeConfig& config) {
  std::string tag;
  for (const FixedKey& key : config.fixed) {
    if (!tag.empty()) tag += '&';
    tag += key.name + "=" + key.value;
  }
  return tag;
}

ServeConfig ParseServeConfig(const std::string& text, const std::string& path) {
  ServeConfig config;
  // Defaults to the bare path, so messages about the listen address have a location even without a
  // listen line.
  config.listenWhere = path;
  // Holds the keys of both fixed and allow lines, so one key cannot appear in both, nor twice with
  // different case.
  std::map<std::string, std::string> keys;  // lower-case name: "'Name' on line N"
  std::set<std::string> seen;
  std::string secretFile;
  std::string secretWhere;
  std::string lifetimeWhere;
  std::vector<Ignore> ignores;
  std::istringstream lines(text);
  std::string raw;
  // Numbering counts blank and comment lines too, so each "path:N" matches the line in an editor.
  for (size_t number = 1; std::getline(lines, raw); ++number) {
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const std::string where = path + ":" + std::to_string(number);
    auto fail = [&](const std::string& reason) { return ToolError(where + ": " + reason); };
    // The name runs to the first space or tab and the rest, trimmed, is the value. "listen
    // ::1:8080" gives name "listen" and value "::1:8080".
    const size_t space = line.find_first_of(" \t");
    const std::string name = line.substr(0, space);
    const std::string value = space == std::string::npos ? std::string() : Trim(line.substr(space));
    if (value.empty()) throw fail("'" + name + "' needs a value");
    if (line.find(" #") != std::string::npos || line.find("\t#") != std::string::npos) {
      throw fail("a '#' after a space: comments go on a line of their own (here the '#' and what follows it "
                 "would become part of the value)");
    }
    // The four repeatable settings accumulate. Any other name may appear once, compared exactly as
    // written.
    const bool repeatable = name == "allow" || name == "fixed" || name == "ignore" || name == "trust-proxy";
    if (!repeatable && !seen.insert(name).second) throw fail("'" + name + "' is given twice");
    auto addKey = [&](const std::string& key) {
      if (!IsKeyName(key)) throw fail("'" + key + "' is not a key name (letters, digits, '_', '-', '.')");
      const auto [earlier, added] = keys.emplace(Lower(key), "'" + key + "' on line " + std::to_string(number));
      if (!added) {
        throw fail("the key '" + key + "' is given twice (as " + earlier->second +
                   "); keys that differ only in case would both go into the tag");
      }
    };

    if (name == "directory") {
      config.directory = value;
    } else if (name == "listen") {
      // The last colon splits the value, so an IPv6 address keeps its own colons: "::1:8080" gives
      // address "::1" and port 8080. A colon in first place would leave the address empty.
      const size_t colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0) throw fail("listen needs ADDRESS:PORT, such as 127.0.0.1:8080");
      const std::string port = value.substr(colon + 1);
      // Five digits at most, then the range check; port 0 and leading zeros such as "08080" pass.
      if (!IsDigits(port) || port.size() > 5 || std::stoul(port) > 65535) {
        throw fail("the port '" + port + "' is not a number from 0 to 65535");
      }
      config.address = value.substr(0, colon);
      config.port = static_cast<uint16_t>(std::stoul(port));
      // From here on, messages about the listen address point at this line rather than at the
      // file.
      config.listenWhere = where;
    } else if (name == "threads") {
      if (!IsDigits(value) || value.size() > 3 || std::stoul(value) == 0 || std::stoul(value) > 256) {
        throw fail("threads must be a number from 1 to 256");
      }
      config.threads = static_cast<unsigned>(std::stoul(value));
    } else if (name == "fixed") {
      const size_t equals = value.find('=');
      if (equals == std::string::npos) throw fail("fixed needs KEY=VALUE");
      // Splits at the first '=', so "fixed a = b=c" gives name "a" and value "b=c".
      FixedKey key{Trim(value.substr(0, equals)), Trim(value.substr(equals + 1))};
      addKey(key.name);
      const std::string fault = TagValueFault(key.value);
      if (!fault.empty()) throw fail("the value of fixed key '" + key.name + "' " + fault);
      config.fixed.push_back(std::move(key));
      // Re-checks the whole joined tag each time a key is added, so a tag that grows too long is
      // blamed on the line that made it so.
      try {
        // The length only: the characters are checked once non-ascii-tags is known.
        CheckTagText(FixedTagText(config), TagCharset::AnyByte);
      } catch (const ToolError& error) {
        throw fail("with this key the fixed keys alone make a tag the server could never serve: " +
                   std::string(error.what()));
      }
      config.fixedWhere = where;
    } else if (name == "allow") {
      // The key ends at the first blank; the pattern is everything after it and may itself contain
      // spaces.
      const size_t gap = value.find_first_of(" \t");
      if (gap == std::string::npos) throw fail("allow needs KEY PATTERN");
      AllowedKey key;
      key.name = value.substr(0, gap);
      key.pattern = Trim(value.substr(gap));
      addKey(key.name);
      RE2::Options options;
      // Keeps RE2 from logging a bad pattern, so the problem is reported only through the
      // ToolError below.
      options.set_log_errors(false);
      auto matcher = std::make_shared<RE2>(key.pattern, options);
      if (!matcher->ok()) {
        throw fail("the pattern of '" + key.name + "' is not a valid RE2 regular expression: " + matcher->error() +
                   " (RE2 has no backreferences and no lookaround)");
      }
      key.matcher = std::move(matcher);
      config.allowed.push_back(std::move(key));
    } else if (name == "non-ascii-tags") {
      if (value != "yes" && value != "no") throw fail("non-ascii-tags is yes or no");
      config.tagCharset = value == "yes" ? TagCharset::AnyByte : TagCharset::PrintableAscii;
    } else if (name == "ignore") {
      // value is never empty here (see the check for a missing value), so back() reads a real
      // character.
      const bool prefix = value.back() == '*';
      const std::string stem = prefix ? value.substr(0, value.size() - 1) : value;
      // A lone '*' passes and means every key. Otherwise the stem must be a key name, so "utm_*"
      // passes while "a*b" and "*x" fail.
      if (!(prefix && stem.empty()) && !IsKeyName(stem)) {
        throw fail("ignore needs a key name or a prefix followed by '*' (letters, digits, '_', '-', '.'), such as utm_*");
      }
      ignores.push_back(Ignore{value, where});
      // The raw pattern is stored, trailing '*' included, for MatchesIgnore.
      config.ignored.push_back(value);
    } else if (name == "max-connections" || name == "max-connections-per-address" || name == "header-timeout") {
      // Lower limits: 0 for max-connections-per-address, 1 for the rest. Upper limits: 3600 for
      // header-timeout, 1000000 for the rest. The seven-character cap keeps stoul within range.
      const unsigned lowest = name == "max-connections-per-address" ? 0 : 1;
      const unsigned highest = name == "header-timeout" ? 3600 : 1000000;
      if (value.size() > 7 || !std::all_of(value.begin(), value.end(), ::isdigit) || std::stoul(value) < lowest ||
          std::stoul(value) > highest) {
        throw fail(name + " must be a number from " + std::to_string(lowest) + " to " + std::to_string(highest));
      }
      // The conditional expression picks which of the three fields receives the value.
      const auto setting = static_cast<unsigned>(std::stoul(value));
      (name == "max-connections" ? config.maxConnections
       : name == "header-timeout" ? config.headerTimeout
                                  : config.maxConnectionsPerAddress) = setting;
    } else if (name == "trust-proxy") {
      const std::optional<AddressPrefix> prefix = ParseAddressPrefix(value);
      if (!prefix) throw fail("trust-proxy needs a numeric ADDRESS/PREFIX, such as 10.0.0.0/8 or 2001:db8::/32");
      config.trustedProxies.push_back(*prefix);
    } else if (name == "token-secret") {
      config.secret = value;
      secretWhere = where;
    } else if (name == "token-secret-file") {
      // Only the path is kept here. The file is read after the loop, once the both-given check has
      // run and the path can be resolved.
      secretFile = value;
      secretWhere = where;
    } else if (name == "token-max-lifetime") {
      // At most ten digits before stoll, so the conversion stays in range; 0 is refused.
      if (!IsDigits(value) || value.size() > 10 || std::stoll(value) == 0 || std::stoll(value) > kLongestTokenLifetime) {
        throw fail("token-max-lifetime must be a number of seconds from 1 to " + std::to_string(kLongestTokenLifetime) +
                   " (ten years)");
      }
      config.tokenMaxLifetime = std::stoll(value);
      lifetimeWhere = where;
    } else {
      throw fail("unknown setting '" + name + "'");
    }
  }
  // Checked once all settings are read: non-ascii-tags may come later.
  for (const FixedKey& key : config.fixed) {
    const std::string pair = key.name + "=" + key.value;
    try {
      CheckTagText(pair, config.tagCharset);
    } catch (const ToolError& error) {
      // Retries with AnyByte to learn whether only the charset caused the failure; if so, the
      // message suggests non-ascii-tags.
      bool onlyTheCharset = false;
      try {
        CheckTagText(pair, TagCharset::AnyByte);
        onlyTheCharset = true;
      } catch (const ToolError&) {
      }
      throw ToolError(path + ": the fixed key '" + key.name + "': " + error.what() +
                      (onlyTheCharset ? " (here: the setting 'non-ascii-tags yes')" : ""));
    }
  }
  if (seen.count("token-secret") != 0 && !secretFile.empty()) {
    throw ToolError(path + ": give token-secret or token-secret-file, not both");
  }
  // Relative paths count from the configuration file's directory.
  auto anchored = [&](const std::string& file) {
    const size_t slash = path.rfind('/');
    return file[0] == '/' || slash == std::string::npos ? file : path.substr(0, slash + 1) + file;
  };
  if (!secretFile.empty()) {
    secretFile = anchored(secretFile);
    config.secret = ReadText(secretFile, "token secret file");
    // Only trailing newlines and carriage returns are dropped, so a file ending in a newline
    // works; other whitespace stays in the secret.
    while (!config.secret.empty() && (config.secret.back() == '\n' || config.secret.back() == '\r')) {
      config.secret.pop_back();
    }
    if (config.secret.empty()) throw ToolError(secretWhere + ": the token secret in " + secretFile + " is empty");
  }
  // Applies to an inline secret and to a secret from a file alike.
  if (!config.secret.empty() && config.secret.size() < kShortestTokenSecret) {
    throw ToolError(secretWhere + ": the token secret is " + std::to_string(config.secret.size()) +
                    " bytes long; use at least " + std::to_string(kShortestTokenSecret) +
                    " random ones (a short secret can be found by trying, and then every token forged), "
                    "such as: head -c 32 /dev/urandom | base64 > secret.txt");
  }
  if (!lifetimeWhere.empty() && config.secret.empty()) {
    throw ToolError(lifetimeWhere + ": token-max-lifetime applies to tokens, but there is no token-secret");
  }
  // An ignore pattern may not cover a fixed or an allowed key, since those keys would be dropped.
  for (const Ignore& ignore : ignores) {
    for (const FixedKey& key : config.fixed) {
      if (MatchesIgnore(ignore.pattern, key.name)) {
        throw ToolError(ignore.where + ": ignore '" + ignore.pattern + "' covers the fixed key '" + key.name + "'");
      }
    }
    for (const AllowedKey& key : config.allowed) {
      if (MatchesIgnore(ignore.pattern, key.name)) {
        throw ToolError(ignore.where + ": ignore '" + ignore.pattern + "' would drop the allowed key '" + key.name +
                        "'");
      }
    }
    // Token field names are checked only when tokens are in use; "ignore s*" would cover "sig" and
    // be refused.
    if (!config.secret.empty()) {
      for (const char* key : {"tag", "expires", "sig"}) {
        if (MatchesIgnore(ignore.pattern, key)) {
          throw ToolError(ignore.where + ": ignore '" + ignore.pattern + "' would drop the token's '" + key + "'");
        }
      }
    }
  }
  // directory is the one required setting; it is resolved like the secret file.
  if (config.directory.empty()) throw ToolError(path + ": no 'directory' setting: which stubs should be served?");
  config.directory = anchored(config.directory);
  return config;
}

// Reads the whole file under the size cap, then parses it, with the path used in every message.
ServeConfig LoadServeConfig(const std::string& path) {
  return ParseServeConfig(ReadText(path, "configuration file"), path);
}
