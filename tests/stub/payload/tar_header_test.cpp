// Decisions over single tar header blocks: the magic, the size field, the
// name, the next header's position and the name-safety check.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tar_builder.h"
#include "tar_header.h"

namespace {

// Builds one header block through MakeTarHeader. Only the name, the size field text and the magic
// are set, and every other field keeps its TarHeaderFields default, so each test varies just the
// field it is about.
std::vector<uint8_t> Block(const std::string& name, const std::string& size, const std::string& magic) {
  TarHeaderFields fields;
  fields.name = name;
  fields.size = size;
  fields.magic = magic;
  return MakeTarHeader(fields);
}

// The classification rests on the eight magic bytes alone. When the first five bytes read "ustar"
// in lower case, the block is a member, whatever follows them. When the first four bytes are zero,
// the archive ends, even if later bytes are not zero. Any other value, including a near miss in
// case, spelling or position, is an error.
TEST(TarHeader, MagicDecidesBetweenMemberEndAndError) {
  using K = TarBlockKind;
  const struct {
    const char* what;
    std::string magic;  // 8 bytes at offset 257
    K expected;
  } cases[] = {
      {"POSIX ustar", std::string("ustar\0" "00", 8), K::kMember},
      {"GNU tar", std::string("ustar  \0", 8), K::kMember},
      {"anything at offset 262", std::string("ustarX99", 8), K::kMember},
      {"pre-POSIX header (no magic)", std::string(8, '\0'), K::kEndOfArchive},
      {"four zero bytes, then more", std::string("\0\0\0\0" "ar\0\0", 8), K::kEndOfArchive},
      {"three zero bytes only", std::string("\0\0\0X\0\0\0\0", 8), K::kInvalid},
      {"capitals", std::string("USTAR\0" "00", 8), K::kInvalid},
      {"one letter off", std::string("ustaR\0" "00", 8), K::kInvalid},
      {"shifted by one", std::string("\0ustar\0" "0", 8), K::kInvalid},
      {"damaged data where a header is due", "\x12\x34\x56\x78\x9A\xBC\xDE\xF0", K::kInvalid},
  };
  // Every case uses the name "member" and a size of 1, so only the magic can change the outcome.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ClassifyTarBlock(Block("member", OctalSizeField(1), c.magic).data()), c.expected);
  }
  // A block of nothing but zeros is the usual end marker, and it must also read as the end of the
  // archive.
  const std::vector<uint8_t> zero(kTarBlockSize, 0);
  EXPECT_EQ(ClassifyTarBlock(zero.data()), TarBlockKind::kEndOfArchive);
}

// ParseTarSize first skips leading whitespace. It then reads octal digits until the first
// non-octal byte, or until all twelve bytes are used. An empty run of digits reads as 0. A leading
// sign is refused. Any value of 2^31 or more is refused, so the largest accepted size is
// 0x7FFFFFFF.
TEST(TarHeader, SizeFieldIsOctalWithinItsTwelveBytes) {
  const struct {
    std::string field;
    bool accepted;
    uint32_t size;
  } cases[] = {
      {OctalSizeField(0), true, 0},
      {OctalSizeField(512), true, 512},
      {OctalSizeField(513), true, 513},
      {OctalSizeField(0x40001), true, 0x40001},
      {std::string(12, '\0'), true, 0},           // no digits
      {"x12", true, 0},                           // no digits before a non-digit
      {std::string("\x80\0\0\0\0\0\0\0\0\0\x10\0", 12), true, 0},  // GNU base-256: not octal text
      {"   17 ", true, 15},                       // leading blanks, blank terminator
      {"\t\n\v\f\r 7", true, 7},
      {"1238", true, 0123},                       // stops at the first non-octal digit
      {"00000000008", true, 0},
      {"000000001000", true, 512},                // twelve digits, no terminator
      {"17777777777", true, 0x7FFFFFFF},          // 2^31 - 1
      {"20000000000", false, 0},                  // 2^31
      {"77777777777", false, 0},
      {"777777777777", false, 0},
      {"+1", false, 0},
      {"-1", false, 0},
      {"  -0", false, 0},
      {"+", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.field));
    // The result is preset to a value that no case expects. An accepted parse therefore has to
    // write it, and a stale value cannot pass. Rejected cases leave the value unchecked.
    uint32_t size = 12345;
    EXPECT_EQ(ParseTarSize(Block("member", c.field, std::string("ustar\0" "00", 8)).data(), size), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(size, c.size);
    }
  }
}

// The size field spans twelve bytes from offset 124, and the mtime field starts at 136. Twelve
// digits with no terminator, followed by more digits, would give a much larger value if the parser
// read past its twelve bytes. The expected 512 shows that it stops there.
TEST(TarHeader, SizeFieldDoesNotRunIntoTheTimeField) {
  std::vector<uint8_t> block = Block("member", "000000001000", std::string("ustar\0" "00", 8));
  std::memcpy(&block[136], "77777777777", 11);  // mtime right behind, all digits
  uint32_t size = 0;
  ASSERT_TRUE(ParseTarSize(block.data(), size));
  EXPECT_EQ(size, 512u);
}

// The name is the first 100 bytes of the block, cut at the first NUL. With no NUL, the name is all
// 100 bytes, and the mode bytes behind it are not counted.
TEST(TarHeader, NameRunsToTheFirstNulOrAllHundredBytes) {
  const std::string hundred(100, 'n');
  const struct {
    std::string name;
    size_t length;
  } cases[] = {
      {"", 0},
      {"a", 1},
      {"ZinUpdate.exe", 13},
      {std::string("a\0b", 3), 1},
      {std::string(99, 'n'), 99},
      {hundred, 100},  // the mode field follows at once and is not part of it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TarNameLength(Block(c.name, OctalSizeField(0), std::string("ustar\0" "00", 8)).data()), c.length);
  }
}

// The next header lies at the data start plus the size rounded up to a multiple of 512. For
// example, 512 + 513 rounds the size to 1024 and gives 1536. The call fails when the 32-bit sum
// would overflow. For example, 0xFFFFFE00 + 1 rounds to 0x200 and reaches 2^32, and 0x90000000
// plus a size rounded to 0x80000000 also passes 2^32.
TEST(TarHeader, NextHeaderIsTheSizeRoundedUpToBlocks) {
  const struct {
    uint32_t dataStart;
    uint32_t size;
    bool fits;
    uint32_t next;
  } cases[] = {
      {512, 0, true, 512},
      {512, 1, true, 1024},
      {512, 511, true, 1024},
      {512, 512, true, 1024},
      {512, 513, true, 1536},
      {512, 0x40000, true, 512 + 0x40000},
      {512, 0x40001, true, 512 + 0x40200},
      {0, 0x7FFFFFFF, true, 0x80000000u},
      {0xFFFFFC00u, 0x200, true, 0xFFFFFE00u},
      {0xFFFFFE00u, 0, true, 0xFFFFFE00u},
      {0xFFFFFE00u, 1, false, 0},  // would wrap round to offset 0
      {0x90000000u, 0x7FFFFFFF, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dataStart << " + " << c.size);
    uint32_t next = 0;
    EXPECT_EQ(NextTarHeaderOffset(c.dataStart, c.size, next), c.fits);
    if (c.fits) {
      EXPECT_EQ(next, c.next);
    }
  }
}

// A name is refused when it is empty, rooted, or carries a drive or any colon. It is also refused
// when a component made only of dots and spaces holds at least two dots. The last refusal is a
// component whose part before the first dot, with trailing spaces removed, is a device name in any
// case. Names that only resemble these rules, such as "COM10", "a..b" or "console.txt", stay
// allowed.
TEST(TarHeader, MemberNamesMustStayInsideTheOutputDirectory) {
  const struct {
    const char* name;
    bool safe;
  } cases[] = {
      {"ZinUpdate.exe", true},
      {"a", true},
      {"sub\\file.txt", true},  // works when the directory exists
      {"sub/file.txt", true},
      {".hidden", true},
      {"x\\.\\y", true},
      {"file.", true},
      {"a..b", true},
      {"..a", true},
      {"a..", true},
      {"console.txt", true},
      {"COM10", true},
      {"LPT", true},
      {"COMA", true},
      {"nul_file", true},
      {"auxiliary.dll", true},
      {"", false},
      {"\\Windows\\evil.dll", false},
      {"/etc/passwd", false},
      {"\\\\server\\share\\x", false},
      {"C:\\x", false},
      {"C:x", false},
      {"c:", false},
      {"file.txt:stream", false},
      {"..", false},
      {"..\\x", false},
      {"../x", false},
      {"a\\..\\..\\x", false},
      {"a/..", false},
      {"...", false},
      {".. ", false},
      {". .", false},
      {"a\\.. \\x", false},
      {"CON", false},
      {"con", false},
      {"Con.txt", false},
      {"CON .txt", false},
      {"nul.tar.gz", false},
      {"AUX", false},
      {"PRN", false},
      {"COM1", false},
      {"com9.log", false},
      {"LPT1", false},
      {"lpt0", false},
      {"CONIN$", false},
      {"conout$", false},
      {"sub\\NUL", false},
      // Superscript 1, 2 and 3 (cp1252 bytes, widened below as Latin-1) make
      // device names as well; other digits above ASCII do not.
      {"COM\xB9", false},
      {"com\xB2.txt", false},
      {"LPT\xB3", false},
      {"lpt\xB9 .log", false},
      {"COM\xBC", true},
      {"LPT\xB9x", true},
      {"CON\xB9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each name is checked three times: as narrow chars, as wchar_t and as char16_t. The bytes go
    // through unsigned char first, so each byte above 0x7F widens to the code point of the same
    // value instead of a sign-extended one.
    const std::string narrow = c.name;
    const std::vector<unsigned char> bytes(narrow.begin(), narrow.end());
    const std::wstring wide(bytes.begin(), bytes.end());
    const std::u16string utf16(bytes.begin(), bytes.end());
    EXPECT_EQ(IsSafeMemberName(narrow.c_str(), narrow.size()), c.safe);
    EXPECT_EQ(IsSafeMemberName(wide.c_str(), wide.size()), c.safe);
    EXPECT_EQ(IsSafeMemberName(utf16.c_str(), utf16.size()), c.safe);
  }
  // Names outside ASCII are judged on their characters, not their code units'
  // low bytes: U+5C5C would look like two backslashes if cut to 8 bits.
  EXPECT_TRUE(IsSafeMemberName(u"\u5C5C\u8868.exe", 6));
  // U+2E2E cut to 8 bits would read as "..", so it must count as one ordinary character.
  EXPECT_TRUE(IsSafeMemberName(u"\u2E2E", 1));
}

// The builder words its refusal after the first fault, so which one comes
// first matters: the root, then each component from the left.
TEST(FindMemberNameFault, NamesTheFirstFaultFromTheLeft) {
  // The order of faults is the rooted check first, then each component in turn. Within a
  // component, a colon or a device name is reported before "..". For example, in "C:..\x" the
  // first component "C:.." holds a colon, and in "NUL\.." the device name comes before the later
  // "..".
  const struct {
    const char* name;
    MemberNameFault fault;
  } cases[] = {
      {"setup.exe", MemberNameFault::kNone},
      {"", MemberNameFault::kEmpty},
      {"\\x", MemberNameFault::kRooted},
      {"/CON:x", MemberNameFault::kRooted},
      {"C:..\\x", MemberNameFault::kColon},
      {"..\\CON", MemberNameFault::kParentDirectory},
      {"NUL\\..", MemberNameFault::kDeviceName},
      {"a\\..:b", MemberNameFault::kColon},
      {"sub\\lpt1.txt", MemberNameFault::kDeviceName},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindMemberNameFault(c.name, std::strlen(c.name)), c.fault) << c.name;
    // IsSafeMemberName must agree with FindMemberNameFault and accept exactly the names for which
    // no fault is found.
    EXPECT_EQ(IsSafeMemberName(c.name, std::strlen(c.name)), c.fault == MemberNameFault::kNone) << c.name;
  }
}

}  // namespace
