// The pieces of the report that read or write text: the version resource's
// strings and the JSON writer.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inspect_fixtures.h"
#include "json_writer.h"
#include "version_strings.h"

namespace {

TEST(VersionStrings, ReadsEveryStringInOrder) {
  const Bytes info = VersionInfoBlock({{u"FileVersion", u"1.5.5.5"},
                                      {u"OriginalFilename", u"ZinUpdateSetup.exe"},
                                      {u"LegalCopyright", u"\u00a9 Maker \U0001F600"}});
  const VersionStrings strings = ReadVersionStrings(info.data(), info.size());
  const VersionStrings expected = {{"FileVersion", "1.5.5.5"},
                                   {"OriginalFilename", "ZinUpdateSetup.exe"},
                                   {"LegalCopyright", "\xC2\xA9 Maker \xF0\x9F\x98\x80"}};
  EXPECT_EQ(strings, expected);
}

TEST(VersionStrings, DamagedBlocksAreCutNotOverread) {
  const Bytes info = VersionInfoBlock({{u"FileVersion", u"1.5.5.5"}, {u"ProductName", u"Zin Update"}});
  // Every cut of the block reads within the bytes given (ASan watches) and
  // yields at most the strings of the whole block.
  for (size_t size = 0; size <= info.size(); ++size) {
    const Bytes cut(info.begin(), info.begin() + static_cast<long>(size));
    EXPECT_LE(ReadVersionStrings(cut.data(), cut.size()).size(), 2u) << size;
  }
  Bytes lying = info;
  lying[0] = 0xFF;  // the root claims more than there is
  lying[1] = 0xFF;
  EXPECT_EQ(ReadVersionStrings(lying.data(), lying.size()).size(), 2u);
  Bytes zeroLength = info;
  zeroLength[0] = zeroLength[1] = 0;
  EXPECT_TRUE(ReadVersionStrings(zeroLength.data(), zeroLength.size()).empty());
}

TEST(JsonWriter, NestsAndEscapes) {
  JsonWriter json;
  json.BeginObject();
  json.Key("text");
  json.String("a\"b\\c\n\x01\x7F");
  json.Key("list");
  json.BeginArray();
  json.Number(18446744073709551615u);
  json.Bool(false);
  json.Null();
  json.BeginObject();
  json.EndObject();
  json.EndArray();
  json.Key("empty");
  json.BeginArray();
  json.EndArray();
  json.EndObject();
  EXPECT_EQ(json.Text(),
            "{\n"
            "  \"text\": \"a\\\"b\\\\c\\n\\u0001\\u007f\",\n"
            "  \"list\": [\n"
            "    18446744073709551615,\n"
            "    false,\n"
            "    null,\n"
            "    {}\n"
            "  ],\n"
            "  \"empty\": []\n"
            "}\n");
}

// File bytes that are not UTF-8 (a tag or member name in a Windows code
// page) still give valid JSON: every byte becomes the code point of its value.
TEST(JsonWriter, NonUtf8BytesBecomeLatin1) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},               // valid UTF-8 stays
      {"caf\xE9", "\"caf\xC3\xA9\""},                   // cp1252 e-acute
      {"\xC0\xAF", "\"\xC3\x80\xC2\xAF\""},             // overlong form
      {"\xED\xA0\x80", "\"\xC3\xAD\xC2\xA0\xC2\x80\""}, // a surrogate
      {"\xF0\x9F\x98", "\"\xC3\xB0\xC2\x9F\xC2\x98\""}, // cut short
  };
  for (const auto& c : cases) {
    JsonWriter json;
    json.String(c.in);
    EXPECT_EQ(json.Text(), c.out + "\n") << c.in;
    EXPECT_TRUE(IsValidUtf8(c.out));
  }
}

}  // namespace
