/*
 * Decides a download's tag from its query. DecideTag drops ignored keys. Without a secret it
 * composes the tag from the query directly; with one it checks a tag/expires/sig token and
 * composes from the token's tag text. Both paths end in Compose, which checks each pair against
 * the fixed and allowed keys and joins fixed keys first, then allowed keys in configuration order.
 * TokenSignature produces the same HMAC that the check recomputes.
 */
#include "tag_request.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "tag_record.h"
#include "tag_value.h"
#include "tool_error.h"

namespace {

constexpr size_t kDigestSize = 32;
// Values from a URL are short (an id, a language); a longer one is refused
// before its pattern runs.
constexpr size_t kLongestValue = 1024;
// The longest canonical expiry that fits an int64_t.
constexpr size_t kLongestExpiry = 18;

TagDecision Refuse(const std::string& reason) { return TagDecision{false, {}, reason}; }

// The query keys in their allowed order, or a refusal.
TagDecision Compose(const ServeConfig& config, const QueryPairs& pairs) {
  // The map catches duplicates and lets the output follow the configuration's order rather than
  // the query's. With allowed keys lang then id, the query id=7&lang=en yields "lang=en&id=7"
  // after any fixed keys.
  std::map<std::string, std::string> given;
  for (const auto& pair : pairs) {
    const std::string& key = pair.first;
    const std::string& value = pair.second;
    // Names match exactly, with case counted. The length test comes before TagValueFault and the
    // pattern, so RE2 never runs on a value over 1024 bytes.
    const bool fixed = std::any_of(config.fixed.begin(), config.fixed.end(), [&](const FixedKey& f) { return f.name == key; });
    if (fixed) return Refuse("the key '" + key + "' is set by the server");
    const auto allowed = std::find_if(config.allowed.begin(), config.allowed.end(),
                                      [&](const AllowedKey& a) { return a.name == key; });
    if (allowed == config.allowed.end()) return Refuse("unknown key '" + key + "'");
    if (!given.emplace(key, value).second) return Refuse("the key '" + key + "' is given twice");
    if (value.size() > kLongestValue) {
      return Refuse("the value of '" + key + "' is longer than " + std::to_string(kLongestValue) + " bytes");
    }
    const std::string fault = TagValueFault(value);
    if (!fault.empty()) return Refuse("the value of '" + key + "' " + fault);
    if (!RE2::FullMatch(value, *allowed->matcher)) {
      return Refuse("the value of '" + key + "' does not match its pattern " + allowed->pattern);
    }
  }
  std::string tag;
  auto add = [&](const std::string& key, const std::string& value) {
    if (!tag.empty()) tag += '&';
    tag += key + "=" + value;
  };
  for (const FixedKey& key : config.fixed) add(key.name, key.value);
  for (const AllowedKey& key : config.allowed) {
    const auto value = given.find(key.name);
    if (value != given.end()) add(key.name, value->second);
  }
  // CheckTagText signals by throwing ToolError; its message becomes the refusal's reason.
  try {
    CheckTagText(tag, config.tagCharset);
  } catch (const ToolError& error) {
    return Refuse(error.what());
  }
  return TagDecision{true, tag, {}};
}

// Canonical decimal only, so that one token has one URL: digits, no sign, no
// leading zero.
bool ParseSeconds(const std::string& text, int64_t& seconds) {
  // For example, "0" is accepted while "07" and "+5" are refused. At most 18 digits can reach
  // stoll, and 18 nines stay below INT64_MAX (19 digits), so it cannot overflow.
  if (text.empty() || text.size() > kLongestExpiry || (text[0] == '0' && text.size() > 1)) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  seconds = std::stoll(text);
  return true;
}

// Needs exactly 64 characters and accepts either case, so "ab" and "AB" both give 0xAB.
bool ParseHex(const std::string& text, uint8_t (&bytes)[kDigestSize]) {
  if (text.size() != 2 * kDigestSize) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < kDigestSize; ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

void Hmac(const std::string& secret, int64_t expires, const std::string& name, const std::string& tag,
          uint8_t (&digest)[kDigestSize]) {
  // std::to_string renders the parsed expiry back in canonical form, so "123" signs as "123".
  // Refusing leading zeros is what stops "0123" from being a second URL for the same signature.
  const std::string message = std::to_string(expires) + "\n" + name + "\n" + tag;
  unsigned int size = kDigestSize;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const uint8_t*>(message.data()),
       message.size(), digest, &size);
}

// The key=value pairs of a token's tag text.
bool SplitTag(const std::string& tag, QueryPairs& pairs) {
  // Looping while `at <= size` makes a trailing '&' or an empty tag yield an empty pair, which
  // fails. "a=b=c" splits at the first '=' into (a, "b=c"), and "a=" gives an empty value.
  for (size_t at = 0; at <= tag.size();) {
    size_t end = tag.find('&', at);
    if (end == std::string::npos) end = tag.size();
    const std::string pair = tag.substr(at, end - at);
    const size_t equals = pair.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    pairs.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
    at = end + 1;
  }
  return true;
}

}  // namespace

std::string TokenSignature(const std::string& secret, int64_t expires, const std::string& name,
                           const std::string& tag) {
  uint8_t digest[kDigestSize];
  Hmac(secret, expires, name, tag, digest);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const uint8_t byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

TagDecision DecideTag(const ServeConfig& config, const std::string& name, const QueryPairs& query, int64_t now) {
  QueryPairs kept;
  for (const auto& pair : query) {
    if (!IsIgnoredKey(config, pair.first)) kept.push_back(pair);
  }
  if (config.secret.empty()) return Compose(config, kept);

  std::map<std::string, std::string> token;
  for (const auto& [key, value] : kept) {
    // Ignored keys are already gone, so only the token's three keys may remain.
    if (key != "tag" && key != "expires" && key != "sig") return Refuse("unknown key '" + key + "' beside the token");
    if (!token.emplace(key, value).second) return Refuse("the token's '" + key + "' is given twice");
  }
  if (token.size() != 3) return Refuse("no token (tag, expires and sig are required)");
  int64_t expires = 0;
  uint8_t given[kDigestSize];
  if (!ParseSeconds(token["expires"], expires)) {
    return Refuse("the token's expiry is not a number of seconds (decimal digits, no leading zero)");
  }
  if (!ParseHex(token["sig"], given)) return Refuse("the token's signature is not 64 hex digits");
  uint8_t expected[kDigestSize];
  // The signature is checked before the expiry, so a forged token is reported as such even when it
  // is also expired.
  Hmac(config.secret, expires, name, token["tag"], expected);
  // CRYPTO_memcmp takes the same time whichever byte differs first.
  if (CRYPTO_memcmp(given, expected, kDigestSize) != 0) return Refuse("bad token signature (or not for this file)");
  // A token is still accepted at the exact second `now == expires`.
  if (now > expires) return Refuse("expired token");
  // For example, at now 1000 with a lifetime of 86400, an expiry of 87401 is 86401 ahead and is
  // refused.
  if (expires - now > config.tokenMaxLifetime) {
    return Refuse("the token expires more than " + std::to_string(config.tokenMaxLifetime) +
                  " seconds ahead (token-max-lifetime)");
  }
  QueryPairs pairs;
  if (!SplitTag(token["tag"], pairs)) return Refuse("the token's tag is not key=value pairs joined by '&'");
  // The token's pairs pass the same Compose checks, so a token cannot set a fixed key or a key
  // that is not allowed.
  return Compose(config, pairs);
}
