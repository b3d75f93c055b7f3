// Which member names the builder accepts, and which member the stub runs.
#include <gtest/gtest.h>

#include "member_name.h"

namespace {

// Each row pairs a name with a fragment of the expected refusal, and an empty fragment means
// MemberNameProblem must return "". Matching a fragment lets the wording around it change. Worked
// limit: 100 'a's are accepted and 101 are refused with "101 bytes", so 100 bytes is the longest
// accepted name. Device names are refused with or without an extension, but only in their exact
// form: CONSOLE.dll and COM10 pass.
TEST(MemberNameProblem, AcceptsPlainNamesAndRefusesWhatTheStubWouldMisplace) {
  const struct {
    std::string name;
    const char* problem;  // a part of the expected reason; "" when accepted
  } rows[] = {
      {"ZinUpdate.exe", ""},
      {"a", ""},
      {"name with blanks.dll", ""},
      {".hidden", ""},
      {"x..y.dll", ""},
      {std::string(100, 'a'), ""},
      {"CONSOLE.dll", ""},
      {"COM10", ""},
      {"", "empty"},
      {std::string(101, 'a'), "101 bytes"},
      {"caf\xC3\xA9.exe", "non-ASCII"},
      {"tab\there", "control"},
      {"del\x7F", "control"},
      {"C:setup.exe", "drive letter"},
      {"c:\\setup.exe", "drive letter"},
      {"/etc/passwd", "absolute"},
      {"\\setup.exe", "absolute"},
      {"..", "parent"},
      {"../setup.exe", "parent"},
      {"sub\\..\\setup.exe", "parent"},
      {"sub/setup.exe", "separator"},
      {"sub\\setup.exe", "separator"},
      {"say\"hi\".exe", "double quote"},
      {"a<b", "'<'"},
      {"a>b", "'>'"},
      {"stream:alt", "':'"},
      {"a|b", "'|'"},
      {"what?.exe", "'?'"},
      {"*.exe", "'*'"},
      {".", "directory itself"},
      {"setup.exe.", "dot or blank"},
      {"setup.exe ", "dot or blank"},
      {"CON", "device"},
      {"nul.txt", "device"},
      {"Aux", "device"},
      {"lpt1.exe", "device"},
      {"COM0", "device"},
      {"conout$.txt", "device"},
      {"COM\xB9", "non-ASCII"},
      // The stub copies itself beside the members under this name.
      {"ZinUpdateSetup.exe", "copy of itself"},
      {"zinupdatesetup.EXE", "copy of itself"},
      {"ZinUpdateSetup.exe.txt", ""},
      {"ZinUpdateSetup.dll", ""},
  };
  for (const auto& row : rows) {
    const std::string problem = MemberNameProblem(row.name);
    // An empty fragment is the acceptance marker, detected by its first character.
    if (*row.problem == '\0') {
      EXPECT_EQ(problem, "") << row.name;
    } else {
      EXPECT_NE(problem.find(row.problem), std::string::npos) << row.name << ": " << problem;
    }
  }
}

// A name qualifies when it ends in ".exe" in any ASCII case and has at least one character before
// it; ".exe" alone, a trailing blank or a later suffix disqualify it.
TEST(IsSetupProgramName, LongerThanExeAndEndingInExeInAnyCase) {
  const struct {
    const char* name;
    bool qualifies;
  } rows[] = {
      {"ZinUpdate.exe", true}, {"a.exe", true},     {"SETUP.EXE", true},     {"x.ExE", true},
      {".exe", false},         {"exe", false},      {"setup.exe.bak", false}, {"setup.exe ", false},
      {"setup.ex", false},     {"setupexe", false}, {"setup.dll", false},
  };
  for (const auto& row : rows) EXPECT_EQ(IsSetupProgramName(row.name), row.qualifies) << row.name;
}

// What Windows takes for one file: ASCII case ignored, trailing dots and
// blanks stripped, nothing else.
TEST(SameFileName, AsWindowsNamesFiles) {
  // Each pair is checked in one direction only. "SETUP.EXE. ." matching "Setup.exe" shows that a
  // whole run of trailing dots and blanks is dropped, while leading and inner blanks still count.
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Shared.DLL", "shared.dll", true},  {"setup.exe", "SETUP.EXE", true}, {"setup.exe", "setup.exe.", true},
      {"setup.exe", "setup.exe ", true},   {"Setup.exe", "SETUP.EXE. .", true}, {"shared.dll", "shared.dl", false},
      {"a-b", "a_b", false},               {" setup.exe", "setup.exe", false}, {"setup .exe", "setup.exe", false},
      {"\xC4.dll", "\xE4.dll", false},     // beyond ASCII the folding depends on the code page
  };
  for (const auto& c : cases) EXPECT_EQ(SameFileName(c.a, c.b), c.same) << "'" << c.a << "' '" << c.b << "'";
}

}  // namespace
