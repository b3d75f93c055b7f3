// The rules of stubkit serve as pure functions: its configuration, which tag a
// query gets (or why not), how a Range header is answered, and the bytes of a
// tagged download laid over the unchanged file.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "byte_order.h"
#include "http_range.h"
#include "serve_config.h"
#include "signed_file_checks.h"
#include "tag_record.h"
#include "tag_request.h"
#include "tag_value.h"
#include "tagged_download.h"
#include "tool_error.h"

namespace {

// Several tests build on this configuration. A fixed value runs to the end of its line, so it may
// hold a space. The iid pattern escapes its braces for RE2.
const char kSample[] =
    "# sample\n"
    "directory /srv/stubs\n"
    "listen 0.0.0.0:8081\n"
    "threads 8\n"
    "fixed appguid={8A69D345-D564-463C-AFF1-A69D9E530F96}\n"
    "fixed appname=My App\n"
    "allow lang [a-z]{2}(-[A-Z]{2})?\n"
    "allow iid \\{[0-9A-F-]{36}\\}\n";

// The two fixed keys and the two allow patterns keep the order they have in the file.
TEST(ServeConfig, ParsesTheSample) {
  const ServeConfig config = ParseServeConfig(kSample, "serve.conf");
  EXPECT_EQ(config.directory, "/srv/stubs");
  EXPECT_EQ(config.address, "0.0.0.0");
  EXPECT_EQ(config.port, 8081);
  EXPECT_EQ(config.threads, 8u);
  ASSERT_EQ(config.fixed.size(), 2u);
  EXPECT_EQ(config.fixed[1].value, "My App");
  ASSERT_EQ(config.allowed.size(), 2u);
  // The pattern is stored as written, with its backslashes.
  EXPECT_EQ(config.allowed[1].pattern, "\\{[0-9A-F-]{36}\\}");
  // The sample has no token secret, so tokens are off. The token test sets one by hand.
  EXPECT_TRUE(config.secret.empty());
  // A relative directory is resolved against the directory of the configuration file, not the
  // working directory.
  EXPECT_EQ(ParseServeConfig("directory stubs\n", "/etc/stubkit/serve.conf").directory, "/etc/stubkit/stubs")
      << "relative to the configuration file";
}

// Each complaint is matched as a substring and names the file and line. Unknown settings are
// refused, not skipped. A comment after a value is refused because it would become part of that
// value. Fixed values get the same character checks as request values. Keys that differ only in
// case clash across fixed and allow lines. RE2 refuses backreferences, lookahead and repeat counts
// above 1000. A token lifetime needs a secret. An ignore rule may not cover an allowed key, a
// fixed key or the token's sig.
TEST(ServeConfig, RefusesBadSettingsNamingTheLine) {
  struct Case {
    std::string text;
    const char* complaint;
  };
  const Case cases[] = {
      {"directory /a\nport 80\n", "serve.conf:2: unknown setting 'port'"},
      {"directory /a\nlisten 127.0.0.1\n", "serve.conf:2: listen needs ADDRESS:PORT"},
      {"directory /a\nlisten 127.0.0.1:70000\n", "serve.conf:2: the port"},
      {"directory /a\ndirectory /b\n", "serve.conf:2: 'directory' is given twice"},
      {"directory /a\nallow lang [a-z\n", "serve.conf:2: the pattern of 'lang' is not a valid RE2 regular expression"},
      {"directory /a\nallow la&ng x\n", "serve.conf:2: 'la&ng' is not a key name"},
      {"directory /a\nallow lang x\nfixed lang=en\n", "serve.conf:3: the key 'lang' is given twice"},
      {"directory /a\nfixed a=b&c=d\n", "serve.conf:2: the value of fixed key 'a' contains '&'"},
      {"directory /a\nfixed a=\"b\"\n", "serve.conf:2: the value of fixed key 'a' contains a double quote"},
      {"directory /a\nthreads 0\n", "serve.conf:2: threads must be"},
      {"directory\n", "serve.conf:1: 'directory' needs a value"},
      {"allow lang x\n", "serve.conf: no 'directory' setting"},
      {"directory /a\ntoken-secret-file /nonexistent/secret\n", "cannot read the token secret"},
      {"directory /a\nfixed brand=Z\xC3\xBCrich\n", "the fixed key 'brand': the tag text holds the byte 0xC3"},
      {"directory /a\nfixed brand=Z\xC3\xBCrich\n", "here: the setting 'non-ascii-tags yes'"},
      {"directory /a\nnon-ascii-tags maybe\n", "serve.conf:2: non-ascii-tags is yes or no"},
      // A comment after a value would become part of it.
      {"directory /a\nallow lang [a-z]{2} # two letters\n", "serve.conf:2: a '#' after a space"},
      {"directory /a\ntoken-secret 0123456789abcdef0123\t# rotated monthly\n", "serve.conf:2: a '#' after a space"},
      {"directory /a\nfixed brand=Acme # the default\n", "serve.conf:2: a '#' after a space"},
      // Fixed values follow the rule request values follow.
      {"directory /a\nfixed a=b\x1b[31m\n", "serve.conf:2: the value of fixed key 'a' contains the control character U+001B"},
      {"directory /a\nfixed a=b\tc\n", "serve.conf:2: the value of fixed key 'a' contains the control character U+0009"},
      {"directory /a\nfixed a=b\xc2\x9b\n", "serve.conf:2: the value of fixed key 'a' contains the control character U+009B"},
      {"directory /a\nfixed a=b\xff\n", "serve.conf:2: the value of fixed key 'a' is not UTF-8"},
      {"directory /a\nfixed a=x\nfixed b=" + std::string(33000, 'y') + "\n", "serve.conf:3: with this key the fixed keys alone"},
      // Keys that differ only in case are one key given twice.
      {"directory /a\nfixed appname=My App\nallow AppName .*\n",
       "serve.conf:3: the key 'AppName' is given twice (as 'appname' on line 2)"},
      // Patterns RE2 cannot take.
      {"directory /a\nallow a (x)\\1\n", "serve.conf:2: the pattern of 'a' is not a valid RE2"},
      {"directory /a\nallow a (?=x)x\n", "serve.conf:2: the pattern of 'a' is not a valid RE2"},
      {"directory /a\nallow a x{1001}\n", "serve.conf:2: the pattern of 'a' is not a valid RE2"},
      // Secrets and tokens.
      {"directory /a\ntoken-secret x\n", "serve.conf:2: the token secret is 1 bytes long; use at least 16"},
      {"directory /a\ntoken-max-lifetime 3600\n", "serve.conf:2: token-max-lifetime applies to tokens"},
      {"directory /a\ntoken-secret 0123456789abcdef\ntoken-max-lifetime 0\n", "serve.conf:3: token-max-lifetime must be"},
      {"directory /a\ntoken-secret 0123456789abcdef\ntoken-max-lifetime 99999999999\n", "serve.conf:3: token-max-lifetime must be"},
      // Ignored keys.
      {"directory /a\nignore utm_*x\n", "serve.conf:2: ignore needs a key name or a prefix"},
      {"directory /a\nignore l*\nallow lang [a-z]{2}\n", "serve.conf:2: ignore 'l*' would drop the allowed key 'lang'"},
      {"directory /a\nfixed brand=Acme\nignore brand\n", "serve.conf:3: ignore 'brand' covers the fixed key 'brand'"},
      {"directory /a\ntoken-secret 0123456789abcdef\nignore s*\n", "serve.conf:3: ignore 's*' would drop the token's 'sig'"},
  };
  // The same pattern as above: the call must throw ToolError, and its message must contain the
  // complaint.
  for (const Case& c : cases) {
    try {
      ParseServeConfig(c.text, "serve.conf");
      ADD_FAILURE() << "accepted:\n" << c.text;
    } catch (const ToolError& error) {
      EXPECT_NE(std::string(error.what()).find(c.complaint), std::string::npos) << error.what();
    }
  }
}

// LoadServeConfig refuses a directory and a non-regular file before parsing. A relative
// token-secret-file is found next to the configuration. Its "abc\n" is reported as 3 bytes, so the
// trailing newline is not counted.
TEST(ServeConfig, RefusesFilesThatAreNotConfigurationsOrShortSecrets) {
  ScratchDirectory scratch("serve-config");
  std::ofstream(scratch / "short.txt") << "abc\n";
  std::ofstream(scratch / "serve.conf") << "directory /a\ntoken-secret-file short.txt\n";
  struct Case {
    std::string path;
    const char* complaint;
  };
  const Case cases[] = {
      {scratch.Path().string(), "is a directory, not a configuration file"},
      {"/dev/null", "is not a regular file"},
      {(scratch / "serve.conf").string(), "serve.conf:2: the token secret is 3 bytes long"},
  };
  for (const Case& c : cases) {
    try {
      LoadServeConfig(c.path);
      ADD_FAILURE() << "accepted " << c.path;
    } catch (const ToolError& error) {
      EXPECT_NE(std::string(error.what()).find(c.complaint), std::string::npos) << error.what();
    }
  }
}

// TagValueFault returns an empty string for a good value, or else a reason naming the byte offset
// where the bad character starts. Two-, three- and four-byte UTF-8 characters pass. '&', the
// double quote, NUL, C0 controls, DEL and C1 controls written as two-byte UTF-8 are refused.
// Truncated, overlong, surrogate, out-of-range and five-byte sequences are refused as not UTF-8.
TEST(ServeRequest, ValuesFollowOneCharacterRule) {
  struct Case {
    std::string value;
    const char* complaint;  // "" : accepted
  };
  const Case cases[] = {
      {"en", ""},
      {"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80", ""},  // two-, three- and four-byte characters
      {"a&b", "contains '&' at byte 1"},
      {"a\"b", "contains a double quote at byte 1"},
      {std::string("a\0b", 3), "contains a NUL at byte 1"},
      {"a\tb", "U+0009 at byte 1"},
      {"a\nb", "U+000A at byte 1"},
      {"\x1b]0;title\x07", "U+001B at byte 0"},
      {"a\x7f", "U+007F at byte 1"},
      {"a\xc2\x85", "U+0085 at byte 1"},  // C1: NEL
      {"\xc2\x9b" "31m", "U+009B at byte 0"},  // C1: CSI
      {"a\xc3", "not UTF-8 at byte 1 (a character cut short)"},
      {"a\xe2\x82", "not UTF-8 at byte 1 (a character cut short)"},
      {"\xc3(", "not UTF-8 at byte 0 (a character cut short)"},
      {"\x80", "not UTF-8 at byte 0 (a byte that cannot begin a character)"},
      {"\xc0\xaf", "not UTF-8 at byte 0 (a byte that cannot begin a character)"},  // overlong '/'
      {"\xe0\x80\xaf", "not UTF-8 at byte 0 (an overlong form)"},
      {"\xed\xa0\x80", "not UTF-8 at byte 0 (a surrogate)"},
      {"\xf4\x90\x80\x80", "not UTF-8 at byte 0 (past U+10FFFF)"},
      {"\xf8\x88\x80\x80\x80", "not UTF-8 at byte 0"},
  };
  // Bytes outside ASCII allowed, so that the character rule alone decides.
  const ServeConfig config = ParseServeConfig("directory /a\nallow note .*\nnon-ascii-tags yes\n", "serve.conf");
  for (const Case& c : cases) {
    // An empty complaint is found in any string, so the next check is what makes the accepted
    // cases demand an empty fault.
    const std::string fault = TagValueFault(c.value);
    EXPECT_NE(fault.find(c.complaint), std::string::npos) << c.complaint << ": " << fault;
    EXPECT_EQ(fault.empty(), *c.complaint == '\0') << c.complaint << ": " << fault;
    // A request value under a pattern that takes anything gets the same verdict.
    const TagDecision decision = DecideTag(config, "App.exe", {{"note", c.value}}, 0);
    EXPECT_EQ(decision.allowed, fault.empty()) << c.complaint << ": " << decision.reason;
  }
}

// "utm_*" drops every key with that prefix, including "utm_" alone, and "fbclid" drops only that
// exact key. Dropped keys are never checked, so an escape byte in an ignored value does no harm.
// Ignore rules match keys with their case. A key that is neither dropped nor allowed is refused.
TEST(ServeRequest, IgnoredKeysAreDroppedAndEncodedNulsFound) {
  const ServeConfig config =
      ParseServeConfig(std::string(kSample) + "ignore utm_*\nignore fbclid\n", "serve.conf");
  const std::string fixed = "appguid={8A69D345-D564-463C-AFF1-A69D9E530F96}&appname=My App";
  struct Case {
    QueryPairs query;
    std::string tag;  // "" : refused
  };
  const Case cases[] = {
      {{{"utm_source", "ad"}, {"lang", "en"}, {"utm_medium", "x\x1b"}, {"fbclid", "1"}}, fixed + "&lang=en"},
      {{{"utm_", "prefix alone"}}, fixed},
      {{{"fbclid2", "1"}}, ""},  // not a prefix rule
      {{{"utm", "1"}}, ""},
      {{{"UTM_source", "1"}}, ""},  // keys match with their case
  };
  for (const Case& c : cases) {
    const TagDecision decision = DecideTag(config, "App.exe", c.query, 0);
    EXPECT_EQ(decision.tag, c.tag) << decision.reason;
  }

  // Only the path before '?' is checked for %00, so "/a%00b?lang=en" counts and a %00 in the query
  // does not. A bare "%0", the encoded percent sign "%2500" and other codes such as %01 are not
  // NULs.
  for (const char* target : {"/App.exe%00.png", "/App.exe%00", "/%00", "/a%00b?lang=en"}) {
    EXPECT_TRUE(PathEncodesNul(target)) << target;
  }
  for (const char* target : {"/App.exe", "/App.exe?lang=%00", "/App.exe%0", "/App.exe%2500", "/App.exe%01"}) {
    EXPECT_FALSE(PathEncodesNul(target)) << target;
  }
}

// Fixed keys come first, then allowed keys in the order of the configuration, not of the query.
// iid is given first in the query but lands after lang. The pattern must match the whole value, so
// "english" fails [a-z]{2}. An '&' inside a value is refused because it would add a key of its
// own.
TEST(ServeRequest, ComposesAllowedTagsAndRefusesEverythingElse) {
  const ServeConfig config = ParseServeConfig(kSample, "serve.conf");
  const std::string fixed = "appguid={8A69D345-D564-463C-AFF1-A69D9E530F96}&appname=My App";
  const std::string iid = "{2D8C18E9-8D3A-4EFC-6D61-AE1A2DE9A1E9}";
  struct Case {
    QueryPairs query;
    std::string tag;        // "" : refused
    std::string complaint;  // part of the reason
  };
  const Case cases[] = {
      {{}, fixed, ""},
      {{{"lang", "en"}}, fixed + "&lang=en", ""},
      {{{"iid", iid}, {"lang", "pt-BR"}}, fixed + "&lang=pt-BR&iid=" + iid, ""},  // the configuration's order
      {{{"colour", "red"}}, "", "unknown key 'colour'"},
      {{{"appguid", "{0}"}}, "", "set by the server"},
      {{{"lang", "en"}, {"lang", "de"}}, "", "given twice"},
      {{{"lang", "english"}}, "", "does not match its pattern"},
      {{{"lang", "en\""}}, "", "double quote"},
      {{{"lang", std::string("e\0", 2)}}, "", "NUL"},
      {{{"lang", "en&appguid={0}"}}, "", "'&'"},
  };
  for (const Case& c : cases) {
    const TagDecision decision = DecideTag(config, "App.exe", c.query, 0);
    EXPECT_EQ(decision.allowed, !c.tag.empty()) << decision.reason;
    EXPECT_EQ(decision.tag, c.tag);
    EXPECT_NE(decision.reason.find(c.complaint), std::string::npos) << decision.reason;
  }

  // Bytes outside printable ASCII: refused unless the configuration opts in,
  // for fixed values and for the values a download sets alike.
  const std::string zurich = "Z\xC3\xBCrich";
  // Without the opt-in, a value outside ASCII is refused with a hint to percent-encode it. With
  // the opt-in, the fixed brand comes before the requested city.
  for (const bool optIn : {false, true}) {
    const ServeConfig chosen = ParseServeConfig(std::string("directory /a\nallow city .*\n") +
                                                    (optIn ? "non-ascii-tags yes\nfixed brand=" + zurich + "\n" : ""),
                                                "serve.conf");
    const TagDecision decision = DecideTag(chosen, "App.exe", {{"city", zurich}}, 0);
    EXPECT_EQ(decision.allowed, optIn) << decision.reason;
    if (optIn) {
      EXPECT_EQ(decision.tag, "brand=" + zurich + "&city=" + zurich);
    } else {
      EXPECT_NE(decision.reason.find("Percent-encode"), std::string::npos) << decision.reason;
    }
  }

  ServeConfig bare = ParseServeConfig("directory /a\nallow note .*\n", "serve.conf");
  // With no fixed keys and an empty query, the tag would be empty, and an empty tag is refused.
  EXPECT_FALSE(DecideTag(bare, "App.exe", {}, 0).allowed) << "an empty tag";
  // A long value is refused before its pattern runs; many values together can
  // still make the tag too long.
  const TagDecision longValue = DecideTag(bare, "App.exe", {{"note", std::string(1025, 'x')}}, 0);
  EXPECT_FALSE(longValue.allowed);
  EXPECT_NE(longValue.reason.find("longer than 1024 bytes"), std::string::npos) << longValue.reason;
  // 70 values of 1000 bytes each pass the per-value limit. Together, with their keys, they exceed
  // 70000 bytes of tag, so only the total length refuses them.
  std::string manyKeys = "directory /a\n";
  QueryPairs query;
  for (int i = 0; i < 70; ++i) {
    const std::string name = "k" + std::to_string(i);
    manyKeys += "allow " + name + " .*\n";
    query.emplace_back(name, std::string(1000, 'x'));
  }
  const TagDecision tooLong = DecideTag(ParseServeConfig(manyKeys, "serve.conf"), "App.exe", query, 0);
  EXPECT_FALSE(tooLong.allowed);
  EXPECT_NE(tooLong.reason.find("could never start"), std::string::npos) << tooLong.reason;
}

// With a secret set, the query must carry tag, expires and sig, and nothing else except ignored
// keys. TokenSignature binds the secret, the expiry, the file name and the tag. An expiry must be
// plain decimal and lie from now to now plus the token lifetime. The signed tag still goes through
// the key rules, with the fixed keys put first.
TEST(ServeRequest, TokensMustBeSignedForTheFileCurrentAndFollowTheKeyRules) {
  ServeConfig config = ParseServeConfig(std::string(kSample) + "ignore utm_*\n", "serve.conf");
  config.secret = "publisher secret";
  const std::string fixed = "appguid={8A69D345-D564-463C-AFF1-A69D9E530F96}&appname=My App";
  // now is fixed, so every expiry below is a known distance from it.
  const int64_t now = 1800000000;
  const int64_t later = now + 600;
  // An expiry exactly at the longest lifetime is accepted, and one second more is refused.
  const int64_t furthest = now + kDefaultTokenMaxLifetime;
  auto token = [&](const std::string& tag, int64_t expires, const std::string& secret,
                   const std::string& name = "App.exe") {
    return QueryPairs{{"tag", tag}, {"expires", std::to_string(expires)},
                      {"sig", TokenSignature(secret, expires, name, tag)}};
  };
  // The same token with another spelling of its expiry.
  auto respelled = [&](const std::string& expires) {
    QueryPairs query = token("lang=en", later, config.secret);
    query[1].second = expires;
    return query;
  };
  struct Case {
    const char* name;
    QueryPairs query;
    std::string tag;
    std::string complaint;
  };
  // Upper-case hex in the signature is still accepted, so its hex digits are compared without
  // case.
  QueryPairs upper = token("lang=en", later, config.secret);
  for (char& c : upper[2].second) c = static_cast<char>(std::toupper(c));
  // An allowed key beside the token is refused, while an ignored key beside it is dropped.
  QueryPairs extra = token("lang=en", later, config.secret);
  extra.emplace_back("lang", "de");
  QueryPairs tracked = token("lang=en", later, config.secret);
  tracked.emplace_back("utm_source", "newsletter");
  const Case cases[] = {
      {"good", token("lang=en", later, config.secret), fixed + "&lang=en", ""},
      {"upper-case hex", upper, fixed + "&lang=en", ""},
      {"expiring at the longest lifetime", token("lang=en", furthest, config.secret), fixed + "&lang=en", ""},
      {"an ignored key beside the token", tracked, fixed + "&lang=en", ""},
      {"another secret", token("lang=en", later, "guess"), "", "bad token signature"},
      {"made for another file", token("lang=en", later, config.secret, "Other.exe"), "", "bad token signature"},
      {"expiry changed", respelled(std::to_string(later + 1)), "", "bad token signature"},
      {"expiry with a leading zero", respelled("0" + std::to_string(later)), "", "no leading zero"},
      {"expiry with a sign", respelled("+" + std::to_string(later)), "", "not a number of seconds"},
      {"expiry past int64", respelled("9999999999999999999"), "", "not a number of seconds"},
      {"expired", token("lang=en", now - 1, config.secret), "", "expired"},
      {"expiring too far ahead", token("lang=en", furthest + 1, config.secret), "", "token-max-lifetime"},
      {"expiring in 10^17 seconds", token("lang=en", 100000000000000000, config.secret), "", "token-max-lifetime"},
      {"a key beside the token", extra, "", "beside the token"},
      {"plain keys", {{"lang", "en"}}, "", "beside the token"},
      {"no token", {}, "", "no token"},
      {"signed but not allowed", token("colour=red", later, config.secret), "", "unknown key 'colour'"},
      {"signed but not pairs", token("justtext", later, config.secret), "", "key=value"},
      {"signed with an ESC in a value", token("lang=e\x1bn", later, config.secret), "", "U+001B"},
      {"bad signature text", {{"tag", "lang=en"}, {"expires", "1"}, {"sig", "xyz"}}, "", "64 hex digits"},
  };
  // Refused cases expect an empty tag. Accepted cases expect an empty complaint, which any reason
  // contains.
  for (const Case& c : cases) {
    const TagDecision decision = DecideTag(config, "App.exe", c.query, now);
    EXPECT_EQ(decision.tag, c.tag) << c.name << ": " << decision.reason;
    EXPECT_NE(decision.reason.find(c.complaint), std::string::npos) << c.name << ": " << decision.reason;
  }
  // With a 60-second lifetime, now+60 passes and now+61 fails, so the upper bound is inclusive.
  config.tokenMaxLifetime = 60;
  EXPECT_FALSE(DecideTag(config, "App.exe", token("lang=en", now + 61, config.secret), now).allowed);
  EXPECT_TRUE(DecideTag(config, "App.exe", token("lang=en", now + 60, config.secret), now).allowed);
}

// Each case runs against a 1000-byte file. An end past the file is clipped to byte 999. "-N" means
// the last N bytes, clipped to the whole file. A start at or past 1000, or "-0", is unsatisfiable.
// Several ranges, a reversed range, another unit, a non-number or a number past 64 bits fall back
// to the whole file.
TEST(ServeRange, AnswersSingleRangesAndSendsTheWholeFileOtherwise) {
  struct Case {
    const char* header;
    RangeAnswer answer;
    uint64_t first, last;
  };
  const Case cases[] = {
      {nullptr, RangeAnswer::Whole, 0, 0},
      {"bytes=0-99", RangeAnswer::Partial, 0, 99},
      {"bytes=990-", RangeAnswer::Partial, 990, 999},
      {"bytes=500-5000", RangeAnswer::Partial, 500, 999},
      {"bytes=-10", RangeAnswer::Partial, 990, 999},
      {"bytes=-5000", RangeAnswer::Partial, 0, 999},
      {"bytes=999-999", RangeAnswer::Partial, 999, 999},
      {"bytes=1000-", RangeAnswer::Unsatisfiable, 0, 0},
      {"bytes=-0", RangeAnswer::Unsatisfiable, 0, 0},
      {"bytes=0-1,5-6", RangeAnswer::Whole, 0, 0},
      {"bytes=5-1", RangeAnswer::Whole, 0, 0},
      {"items=0-1", RangeAnswer::Whole, 0, 0},
      {"bytes=x-1", RangeAnswer::Whole, 0, 0},
      {"bytes=99999999999999999999-", RangeAnswer::Whole, 0, 0},
  };
  for (const Case& c : cases) {
    ByteRange range;
    const RangeAnswer answer = AnswerRange(c.header, 1000, range);
    EXPECT_EQ(answer, c.answer) << (c.header ? c.header : "none");
    // range is read only for a partial answer.
    if (answer == RangeAnswer::Partial) {
      EXPECT_EQ(range.first, c.first) << c.header;
      EXPECT_EQ(range.last, c.last) << c.header;
    }
  }
}

// PatchedPieces yields pieces that join into the requested stretch of the patched file. The
// expected bytes come from ApplyPatch on a full copy. The checksum is written little-endian into a
// local buffer that is passed to each call.
TEST(ServeDownload, ItsPiecesAreTheFileWithThePatchApplied) {
  const Bytes file = ReadBytes(TEST_RESERVED_SIGNED);
  const ReservedTagPatch patch = *PlanReservedTag(file, "appguid={A}&lang=en");
  uint8_t checksum[4];
  WriteLe32(checksum, patch.checksumAfter);
  Bytes expected = file;
  ApplyPatch(expected, patch);
  auto joined = [&](uint64_t first, uint64_t length) {
    Bytes bytes;
    for (const Piece& piece : PatchedPieces(file, patch, checksum, first, length)) {
      bytes.insert(bytes.end(), piece.data, piece.data + piece.size);
    }
    return bytes;
  };
  EXPECT_EQ(joined(0, file.size()), expected);
  // Ranges that start and end before, inside and after the checksum and the
  // record's changed bytes.
  for (const uint64_t around : {uint64_t{patch.checksumOffset}, uint64_t{patch.recordOffset}}) {
    for (uint64_t first = around - 3; first <= around + 5; ++first) {
      for (const uint64_t length : {uint64_t{1}, uint64_t{2}, uint64_t{7}, uint64_t{40}, file.size() - first}) {
        const Bytes piece = joined(first, length);
        // ASSERT stops at a wrong size, so std::equal never compares past the end of the piece.
        ASSERT_EQ(piece.size(), length);
        EXPECT_TRUE(std::equal(piece.begin(), piece.end(), expected.begin() + static_cast<std::ptrdiff_t>(first)))
            << length << " bytes from " << first;
      }
    }
  }
}

// Only a plain name is servable. An empty name, a leading dot, a slash, a backslash, a space, a
// percent sign or a control byte is refused, and so is a 256-byte name.
TEST(ServeDownload, ServesOnlyPlainNames) {
  for (const char* name : {"App.exe", "setup-1.2_x86.exe", "a"}) EXPECT_TRUE(IsServableName(name)) << name;
  for (const char* name : {"", ".", "..", ".hidden", "../App.exe", "sub/App.exe", "a\\b", "a b", "a%2Fb", "a\nb"}) {
    EXPECT_FALSE(IsServableName(name)) << name;
  }
  EXPECT_FALSE(IsServableName(std::string(256, 'a')));
}

}  // namespace
