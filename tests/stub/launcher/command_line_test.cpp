// The setup program's command line, as a table over the grammar: setup piece,
// argument text, own path (or none), tag (or none) -> what the program gets.
#include <gtest/gtest.h>

#include <string>

#include "command_line.h"

namespace {

// Setup piece without a blank, which the composed line is expected to start with unchanged.
const wchar_t kSetup[] = L"C:\\Temp\\GUM1.tmp\\ZinUpdate.exe";
// A setup piece already in quotes; the "quoted setup path kept" row expects it to be used as it
// is.
const wchar_t kQuotedSetup[] = L"\"C:\\Program Files\\GUM1.tmp\\ZinUpdate.exe\"";
const wchar_t kOwn[] = L"C:\\Downloads\\stub.exe";
const wchar_t kTag[] = L"appguid={A}&appname=Demo&needsadmin=prefers";
// The switches placed after the setup piece when the argument text is empty; a tag then follows as
// its own quoted piece.
const wchar_t kFixed[] = L" /installsource taggedmi /install";

// One case of ComposeSetupCommandLine: its inputs, whether the setup program is to run, and the
// line expected when it is.
struct Row {
  const char* what;
  const wchar_t* setup;
  const wchar_t* arguments;
  const wchar_t* ownPath;  // null: unavailable
  const wchar_t* tag;      // null: no tag
  bool runs;
  std::wstring expected;
};

// Makes the first operand a std::wstring so that + can build each expected line out of wchar_t
// arrays.
std::wstring S(const wchar_t* text) { return text; }

class Grammar : public ::testing::TestWithParam<Row> {};

TEST_P(Grammar, ComposesTheCommandLine) {
  const Row& row = GetParam();
  // Seeded so that a false result can be checked to leave the output untouched.
  std::wstring commandLine = L"untouched";
  const bool runs = ComposeSetupCommandLine(row.setup, row.arguments, row.ownPath, row.tag, commandLine);
  EXPECT_EQ(runs, row.runs);
  EXPECT_EQ(commandLine, row.runs ? row.expected : L"untouched");
}

// Empty arguments with no tag is the only row that does not run. /nomitag is removed together with
// the blank before it, and the tag with it, only as the last word of the composed line; a bare
// "/nomitag" therefore loses the blank after the setup piece. A case-sensitive /recover at the
// very start of the arguments appends the own path before the tag and keeps /nomitag from working,
// unless the own path is null.
const Row kRows[] = {
    {"no arguments, tag", kSetup, L"", kOwn, kTag, true, S(kSetup) + kFixed + L" \"" + kTag + L"\""},
    {"no arguments, no tag", kSetup, L"", kOwn, nullptr, false, L""},
    {"quoted setup path kept", kQuotedSetup, L"", kOwn, kTag, true, S(kQuotedSetup) + kFixed + L" \"" + kTag + L"\""},
    {"arguments, tag", kSetup, L"/silent /x", kOwn, kTag, true, S(kSetup) + L" /silent /x \"" + kTag + L"\""},
    {"arguments, no tag", kSetup, L"/silent", kOwn, nullptr, true, S(kSetup) + L" /silent"},
    {"nomitag alone takes its blank", kSetup, L"/nomitag", kOwn, kTag, true, S(kSetup)},
    {"NOMITAG at the end, any case", kSetup, L"/a /NOMITAG", kOwn, kTag, true, S(kSetup) + L" /a"},
    {"nomitag with a trailing blank stays", kSetup, L"/a /nomitag ", kOwn, kTag, true,
     S(kSetup) + L" /a /nomitag  \"" + kTag + L"\""},
    {"nomitag without a tag", kSetup, L"/a /NoMiTag", kOwn, nullptr, true, S(kSetup) + L" /a"},
    {"nomitag glued to the previous word", kSetup, L"x/nomitag", kOwn, kTag, true,
     S(kSetup) + L" x/nomitag \"" + kTag + L"\""},
    {"recover appends own path, then tag", kSetup, L"/recover", kOwn, kTag, true,
     S(kSetup) + L" /recover \"" + kOwn + L"\" \"" + kTag + L"\""},
    {"recover without a tag", kSetup, L"/recover /x", kOwn, nullptr, true,
     S(kSetup) + L" /recover /x \"" + kOwn + L"\""},
    {"recover glued to more text", kSetup, L"/recoverX", kOwn, kTag, true,
     S(kSetup) + L" /recoverX \"" + kOwn + L"\" \"" + kTag + L"\""},
    {"RECOVER is case-sensitive", kSetup, L"/RECOVER", kOwn, kTag, true, S(kSetup) + L" /RECOVER \"" + kTag + L"\""},
    {"recover not at the start", kSetup, L" /recover", kOwn, kTag, true, S(kSetup) + L"  /recover \"" + kTag + L"\""},
    {"recover then nomitag: switch stays, tag appended", kSetup, L"/recover /nomitag", kOwn, kTag, true,
     S(kSetup) + L" /recover /nomitag \"" + kOwn + L"\" \"" + kTag + L"\""},
    {"recover with own path unavailable", kSetup, L"/recover", nullptr, kTag, true,
     S(kSetup) + L" /recover \"" + kTag + L"\""},
    {"recover, no own path, nomitag works again", kSetup, L"/recover /nomitag", nullptr, kTag, true,
     S(kSetup) + L" /recover"},
    {"quotes and blanks in arguments kept", kSetup, L"\"a b\" /c=\"d e\"", kOwn, kTag, true,
     S(kSetup) + L" \"a b\" /c=\"d e\" \"" + kTag + L"\""},
    {"non-ASCII arguments and tag", kSetup, L"/lang=f\u00e9", kOwn, L"name=\u00e9\u00fc", true,
     S(kSetup) + L" /lang=f\u00e9 \"name=\u00e9\u00fc\""},
    // Backslashes before a closing quote are doubled, so that the setup
    // program's argument parser gives back the tag and the path exactly.
    {"tag ending in a backslash", kSetup, L"", kOwn, L"dir=C:\\", true, S(kSetup) + kFixed + L" \"dir=C:\\\\\""},
    {"tag ending in two backslashes", kSetup, L"", kOwn, L"a\\\\", true, S(kSetup) + kFixed + L" \"a\\\\\\\\\""},
    {"tag ending in three backslashes", kSetup, L"", kOwn, L"a\\\\\\", true,
     S(kSetup) + kFixed + L" \"a\\\\\\\\\\\\\""},
    {"inner backslashes stay single", kSetup, L"", kOwn, L"\\a\\\\b\\", true,
     S(kSetup) + kFixed + L" \"\\a\\\\b\\\\\""},
    {"tag of backslashes alone", kSetup, L"", kOwn, L"\\", true, S(kSetup) + kFixed + L" \"\\\\\""},
    {"own path ending in a backslash", kSetup, L"/recover", L"\\\\server\\share\\", kTag, true,
     S(kSetup) + L" /recover \"\\\\server\\share\\\\\" \"" + kTag + L"\""},
    {"arguments ending in a backslash keep their text", kSetup, L"/dir=\"C:\\\"", kOwn, nullptr, true,
     S(kSetup) + L" /dir=\"C:\\\""},
};

// Runs ComposesTheCommandLine once for each entry of kRows.
INSTANTIATE_TEST_SUITE_P(Table, Grammar, ::testing::ValuesIn(kRows));

// Each piece AppendFormat formats is cut at 32765 characters: 32764 or 32765 x's are appended
// whole, while 32766 or 40000 add only 32765 to the four-character head.
TEST(AppendFormat, CutsEachPieceAt32765Characters) {
  struct Case {
    size_t length;
    size_t appended;
  };
  const Case cases[] = {{0, 0}, {32764, 32764}, {32765, 32765}, {32766, 32765}, {40000, 32765}};
  for (const Case& c : cases) {
    std::wstring destination = L"head";
    const std::wstring text(c.length, L'x');
    AppendFormat(destination, L"%ls", text.c_str());
    EXPECT_EQ(destination.size(), 4 + c.appended) << "length " << c.length;
  }
}

TEST(AppendFormat, LongTagLosesItsClosingQuote) {
  const std::wstring tag(40000, L't');
  std::wstring commandLine;
  ASSERT_TRUE(ComposeSetupCommandLine(kSetup, L"", kOwn, tag.c_str(), commandLine));
  const std::wstring expectedPrefix = S(kSetup) + kFixed + L" \"";
  // The tag's piece starts with the blank and opening quote, the last two characters of
  // expectedPrefix, and is cut to kMaxFormattedPiece characters, so its closing quote is lost and
  // the line ends in a 't'.
  ASSERT_EQ(commandLine.size(), expectedPrefix.size() - 2 + kMaxFormattedPiece);
  EXPECT_EQ(commandLine.compare(0, expectedPrefix.size(), expectedPrefix), 0);
  EXPECT_EQ(commandLine.back(), L't');
}

// QuoteSetupPath adds quotes exactly when the path holds a blank, at every length tried.
TEST(QuoteSetupPath, QuotesEveryPathWithABlankAtAnyLength) {
  // A path of `length` characters, with a blank or without.
  auto pathOf = [](size_t length, bool blank) {
    std::wstring path = blank ? L"C:\\Program Files\\GUM1.tmp\\" : L"C:\\Programs\\GUM1.tmp\\";
    // Fills x's between the directory and ".exe" so the path is exactly length characters: with
    // the 26-character blank prefix, length 40 gives 10 x's.
    return path + std::wstring(length - path.size() - 4, L'x') + L".exe";
  };
  // Up to and around MAX_PATH, where a 260-character quoting buffer stopped
  // quoting.
  for (size_t length : {40, 255, 256, 257, 258, 259, 260, 300}) {
    for (bool blank : {false, true}) {
      const std::wstring path = pathOf(length, blank);
      EXPECT_EQ(QuoteSetupPath(path), blank ? L"\"" + path + L"\"" : path) << length << (blank ? " blank" : "");
    }
  }
  EXPECT_EQ(QuoteSetupPath(L"C:\\Temp\\GUM1.tmp\\Zin Setup.exe"), L"\"C:\\Temp\\GUM1.tmp\\Zin Setup.exe\"");
}

// The program name ends at the first blank or tab outside quotes, and quotes anywhere in it toggle
// that state; blanks and tabs after it are skipped, trailing ones are kept, and a non-breaking
// space is no separator.
TEST(ArgumentText, SkipsTheProgramNameAsWinMainDoes) {
  struct Case {
    const wchar_t* commandLine;
    const wchar_t* arguments;
  };
  const Case cases[] = {
      {L"stub.exe", L""},
      {L"stub.exe   ", L""},
      {L"stub.exe /x", L"/x"},
      {L"stub.exe \t /x  ", L"/x  "},
      {L"\"C:\\my dir\\stub.exe\"   \"quoted arg\" x", L"\"quoted arg\" x"},
      {L"\"C:\\my dir\\stub.exe\"", L""},
      {L"C:\\a\"b c\"d.exe rest", L"rest"},
      {L"\"unclosed quote /x", L""},
      {L"", L""},
      {L"stub.exe /path=C:\\\u0414\u0430\u043d\u043d\u044b\u0435\\\u65e5\u672c",
       L"/path=C:\\\u0414\u0430\u043d\u043d\u044b\u0435\\\u65e5\u672c"},
      {L"stub.exe\u00a0x /y", L"/y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ArgumentText(c.commandLine), c.arguments) << testing::PrintToString(std::wstring(c.commandLine));
  }
}

// The bound follows from the quoted 259-character setup path (261), the fixed switches (33) and
// the tag piece's blank and two quotes (3): 261 + 33 + 3 + 32469 = 32766.
TEST(TagBound, LongestTagFillsTheLongestStartableCommandLine) {
  EXPECT_EQ(kMaxStartableTagLength, 32469u);
  const std::wstring longestSetupPath = L"C:\\Program Files\\" + std::wstring(259 - 21, L'x') + L".exe";
  ASSERT_EQ(longestSetupPath.size(), 259u);
  // 32467 t's and one backslash make a 32468-character tag whose doubled backslash adds the last
  // character: 294 + 1 + 1 + 32467 + 2 + 1 = 32766.
  const std::wstring tag(kMaxStartableTagLength - 2, L't');
  std::wstring commandLine;
  ASSERT_TRUE(ComposeSetupCommandLine(QuoteSetupPath(longestSetupPath), L"", kOwn, (tag + L"\\").c_str(),
                                      commandLine));
  EXPECT_EQ(commandLine.size(), kMaxCommandLineLength) << "the doubled backslash fills the last place";
}

// Whether the composed line may be started, at the bound: the longest setup
// piece (a quoted MAX_PATH - 1 path), then arguments of a given length (or
// none: the fixed switches), then a tag whose trailing backslashes are
// doubled in its piece.
TEST(CommandLineBound, TheWholeLineIsCheckedNotJustTheTag) {
  // A 259-character path holding a blank, which quoting turns into 261 characters.
  const std::wstring setupPiece = QuoteSetupPath(L"C:\\Program Files\\" + std::wstring(259 - 21, L'x') + L".exe");
  ASSERT_EQ(setupPiece.size(), 261u);
  struct Row {
    size_t tagLength;          // 0: no tag
    size_t trailingBackslashes;  // the last characters of the tag
    size_t argumentLength;     // 0: no arguments
    bool fits;
  };
  // 261 + 1 + a + 3 + t + b = 32,766 with arguments; 261 + 33 + 3 + t + b without.
  const Row rows[] = {
      {32469, 0, 0, true},    {32470, 0, 0, false},   {32468, 1, 0, true},    {32469, 1, 0, false},
      {32467, 2, 0, true},    {32468, 2, 0, false},   {32469, 0, 300, false}, {32201, 0, 300, true},
      {32202, 0, 300, false}, {32200, 1, 300, true},  {32201, 1, 300, false}, {32199, 2, 300, true},
      {32200, 2, 300, false}, {0, 0, 32504, true},    {0, 0, 32505, false},   {1, 0, 32500, true},
      {2, 0, 32500, false},   {40000, 0, 0, false},  // a tag piece cut short loses its closing quote
  };
  // With 300 argument characters: 261 + 1 + 300 + 3 + 32201 = 32766 fits and 32202 does not. With
  // no tag, arguments alone reach 261 + 1 + 32504 = 32766.
  for (const Row& row : rows) {
    // tagLength counts the trailing backslashes too, so the doubling adds b characters beyond it.
    std::wstring tag(row.tagLength - row.trailingBackslashes, L't');
    tag.append(row.trailingBackslashes, L'\\');
    const std::wstring arguments(row.argumentLength, L'a');
    std::wstring commandLine;
    // Every row has a tag or arguments, so the line is composed and only CommandLineFits decides.
    ASSERT_TRUE(ComposeSetupCommandLine(setupPiece, arguments, kOwn, row.tagLength > 0 ? tag.c_str() : nullptr,
                                        commandLine));
    const std::string what = "tag " + std::to_string(row.tagLength) + " with " +
                              std::to_string(row.trailingBackslashes) + " trailing backslashes, arguments " +
                              std::to_string(row.argumentLength) + ": " + std::to_string(commandLine.size());
    EXPECT_EQ(CommandLineFits(commandLine), row.fits) << what;
  }
}

// Only a final /nomitag, in any letter case and with a blank before it, is stripped along with
// that blank. A switch at the very start, one followed by a blank, or a longer word leaves the
// text unchanged and returns false.
TEST(StripNoTagSwitch, OnlyAtTheVeryEnd) {
  struct Case {
    const wchar_t* before;
    bool stripped;
    const wchar_t* after;
  };
  const Case cases[] = {
      {L"x /nomitag", true, L"x"},      {L" /NOMITAG", true, L""},       {L"/nomitag", false, L"/nomitag"},
      {L"x /nomitag ", false, L"x /nomitag "}, {L"", false, L""},       {L"x /nomitags", false, L"x /nomitags"},
  };
  for (const Case& c : cases) {
    std::wstring text = c.before;
    EXPECT_EQ(StripNoTagSwitch(text), c.stripped) << "'" << testing::PrintToString(std::wstring(c.before)) << "'";
    EXPECT_EQ(text, c.after);
  }
}

}  // namespace
