// The server's log line and client address as pure functions: escaping of
// what a client sent, the line's fields, trusted proxies and
// X-Forwarded-For, and the configuration of limits and proxies.
#include <gtest/gtest.h>

#include <string>

#include "access_log.h"
#include "client_address.h"
#include "serve_config.h"
#include "tool_error.h"

namespace {

// Each case pairs raw client text with its exact escaped form. Empty text becomes "-". A newline,
// an escape byte, DEL, NUL, a double quote and a backslash each become \xNN with lower-case hex.
// Multi-byte UTF-8 is escaped byte by byte, so no raw byte above 0x7e reaches the log. The space
// is escaped as \x20 when keepSpaces is false, but the last case keeps it because keepSpaces is
// true.
TEST(ServeLog, EscapesEveryByteThatIsNotPlainText) {
  struct Case {
    std::string text;
    bool keepSpaces;
    std::string escaped;
  };
  const Case cases[] = {
      {"/App.exe", false, "/App.exe"},
      {"", false, "-"},
      {"a\nb\rc", false, "a\\x0ab\\x0dc"},
      {"\x1b[2J", false, "\\x1b[2J"},
      {"\xc2\x9b" "1m\x9b", false, "\\xc2\\x9b1m\\x9b"},
      {"caf\xc3\xa9", false, "caf\\xc3\\xa9"},
      {std::string("a\0b", 3), false, "a\\x00b"},
      {"\x7f", false, "\\x7f"},
      {"say \"hi\" \\o/", false, "say\\x20\\x22hi\\x22\\x20\\x5co/"},
      {"appname=My App", true, "appname=My App"},
  };
  for (const Case& c : cases) {
    // The streamed message names the failing case by its expected text, since the raw text may not
    // print.
    EXPECT_EQ(EscapeLogField(c.text, c.keepSpaces), c.escaped) << c.escaped;
  }
}

// The expected line fixes the field order: time, address, method, path, status, bytes, seconds,
// quoted tag, quoted note and a final newline.
TEST(ServeLog, FormatsOneLinePerRecord) {
  AccessRecord record;
  record.time = 1767225600;  // 2026-01-01T00:00:00Z
  record.address = "203.0.113.7";
  record.method = "GET";
  record.path = "/App.exe";
  record.status = 206;
  record.bytes = 1048576;
  // Seconds print with three decimals, so 0.25 becomes 0.250.
  record.seconds = 0.25;
  record.tag = "appname=My App&lang=en";
  EXPECT_EQ(FormatAccessLine(record),
            "2026-01-01T00:00:00Z 203.0.113.7 GET /App.exe 206 1048576 0.250 \"appname=My App&lang=en\" \"-\"\n");
  // A refused request sets only time, address and note. The unset fields print as "-" for method,
  // path, status and tag, and as 0 and 0.000 for bytes and seconds, so every line has the same
  // number of space-separated fields.
  AccessRecord refused;
  refused.time = 1767225600;
  refused.address = "2001:db8::1";
  refused.note = "unknown key 'a\nb'";
  // The newline inside the note is escaped as \x0a, so one record stays on one log line.
  EXPECT_EQ(FormatAccessLine(refused),
            "2026-01-01T00:00:00Z 2001:db8::1 - - - 0 0.000 \"-\" \"unknown key 'a\\x0ab'\"\n");
}

// The header is read only when the peer lies in a trusted prefix. It is then walked from the
// right, skipping trusted entries, and the first untrusted entry is the client. An unparsable
// entry met on that walk gives back the peer, but garbage to the left of the chosen entry is never
// read. When every entry is trusted, the leftmost one is taken. Spaces around an entry are
// trimmed, and an empty header also gives the peer.
TEST(ServeClientAddress, TakesForwardedForOnlyFromTrustedProxies) {
  // A prefix with no length covers one address, as the neighbour case checks. The list mixes IPv4
  // and IPv6 prefixes.
  const std::vector<AddressPrefix> trusted = {*ParseAddressPrefix("10.0.0.0/8"),
                                              *ParseAddressPrefix("192.0.2.10"),
                                              *ParseAddressPrefix("2001:db8::/32")};
  struct Case {
    const char* peer;
    const char* forwardedFor;
    const char* client;
  };
  const Case cases[] = {
      {"203.0.113.7", "198.51.100.1", "203.0.113.7"},  // not a proxy: the header is anyone's
      {"10.1.2.3", nullptr, "10.1.2.3"},
      {"10.1.2.3", "198.51.100.1", "198.51.100.1"},
      {"10.1.2.3", "198.51.100.1, 10.9.9.9", "198.51.100.1"},           // through two of ours
      {"10.1.2.3", "1.2.3.4, 198.51.100.1", "198.51.100.1"},            // the left one is forged
      {"10.1.2.3", "garbage, 198.51.100.1", "198.51.100.1"},
      {"10.1.2.3", "198.51.100.1, garbage", "10.1.2.3"},                 // our proxy wrote nothing usable
      {"10.1.2.3", "10.4.4.4, 10.5.5.5", "10.4.4.4"},                    // all ours: the farthest
      {"192.0.2.10", "2001:db8:1::5, 198.51.100.9", "198.51.100.9"},
      {"192.0.2.11", "198.51.100.1", "192.0.2.11"},                      // one address, not its neighbour
      {"2001:db8::2", " 198.51.100.1 ", "198.51.100.1"},
      {"10.1.2.3", "", "10.1.2.3"},
  };
  for (const Case& c : cases) {
    // A missing header is printed as "(none)" because streaming a null char pointer is undefined.
    EXPECT_EQ(ClientAddress(c.peer, c.forwardedFor, trusted), c.client)
        << c.peer << " / " << (c.forwardedFor == nullptr ? "(none)" : c.forwardedFor);
  }
  // An IPv4-mapped IPv6 address is matched against the IPv4 prefixes.
  EXPECT_TRUE(InPrefixes("::ffff:10.0.0.1", trusted)) << "an IPv4-mapped address is its IPv4 address";
  EXPECT_FALSE(InPrefixes("11.0.0.1", trusted));
  // This address differs from the trusted IPv6 prefix inside its first 32 bits.
  EXPECT_FALSE(InPrefixes("2001:db9::1", trusted));
}

// Lengths up to 32 for IPv4 and up to 128 for IPv6 are accepted, as are bare addresses and /0.
// Refused are lengths out of range, host names, empty or non-numeric lengths, an address with
// three parts and an address carrying a zone.
TEST(ServeClientAddress, ParsesPrefixes) {
  const char* good[] = {"10.0.0.0/8", "192.0.2.1", "0.0.0.0/0", "2001:db8::/32", "::1/128", "10.0.0.0/31"};
  for (const char* text : good) EXPECT_TRUE(ParseAddressPrefix(text).has_value()) << text;
  const char* bad[] = {"10.0.0.0/33", "::/129", "proxy.example", "10.0.0.0/", "10.0.0.0/x", "10.0.0/8", "fe80::1%eth0/64"};
  for (const char* text : bad) EXPECT_FALSE(ParseAddressPrefix(text).has_value()) << text;
  const AddressPrefix odd = *ParseAddressPrefix("10.0.0.0/9");
  EXPECT_TRUE(InPrefixes("10.127.255.255", {odd}));
  EXPECT_FALSE(InPrefixes("10.128.0.0", {odd}));
}

// max-connections-per-address accepts 0, while the cases below refuse 0 for max-connections and
// header-timeout.
TEST(ServeConfig, TakesConnectionLimitsAndProxies) {
  const ServeConfig config = ParseServeConfig(
      "directory /a\nmax-connections 20000\nmax-connections-per-address 0\nheader-timeout 5\n"
      "trust-proxy 10.0.0.0/8\ntrust-proxy 2001:db8::/32\n",
      "serve.conf");
  EXPECT_EQ(config.maxConnections, 20000u);
  EXPECT_EQ(config.maxConnectionsPerAddress, 0u);
  EXPECT_EQ(config.headerTimeout, 5u);
  // The two trust-proxy lines accumulate rather than counting as one setting given twice.
  EXPECT_EQ(config.trustedProxies.size(), 2u);
  // With only a directory, every limit takes a default, and none of those defaults is zero.
  const ServeConfig defaults = ParseServeConfig("directory /a\n", "serve.conf");
  EXPECT_GT(defaults.maxConnections, 1024u) << "more than select() could watch";
  EXPECT_GT(defaults.maxConnectionsPerAddress, 0u);
  EXPECT_GT(defaults.headerTimeout, 0u);

  struct Case {
    const char* text;
    const char* complaint;
  };
  // The file name and line number lead each complaint. A setting given twice is reported on its
  // second line.
  const Case cases[] = {
      {"directory /a\nmax-connections 0\n", "serve.conf:2: max-connections must be a number from 1"},
      {"directory /a\nmax-connections lots\n", "serve.conf:2: max-connections must be"},
      {"directory /a\nheader-timeout 0\n", "serve.conf:2: header-timeout must be a number from 1 to 3600"},
      {"directory /a\nmax-connections-per-address -1\n", "serve.conf:2: max-connections-per-address must be"},
      {"directory /a\ntrust-proxy proxy.example\n", "serve.conf:2: trust-proxy needs a numeric ADDRESS/PREFIX"},
      {"directory /a\nheader-timeout 5\nheader-timeout 6\n", "serve.conf:3: 'header-timeout' is given twice"},
  };
  for (const Case& c : cases) {
    // ParseServeConfig must throw ToolError. A normal return is recorded as a failure, and the
    // complaint is matched as a substring.
    try {
      ParseServeConfig(c.text, "serve.conf");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ToolError& error) {
      EXPECT_NE(std::string(error.what()).find(c.complaint), std::string::npos) << error.what();
    }
  }
}

}  // namespace
