// The real, signed and tagged stub under Wine, from start to clean-up: the
// command line its setup program receives, what that program sees of its
// start, the exit codes, and what is left on disk afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::DirectoryOf;
using harness::NameOf;
using harness::NamesWithPrefix;
using harness::RecordValue;
using harness::RecordValues;
using harness::Utf8;

const wchar_t kFixedSwitches[] = L" /installsource taggedmi /install";
const wchar_t kCurrentVersion[] = L"Software\\Microsoft\\Windows\\CurrentVersion";

std::wstring Tag() { return harness::Widen(std::getenv("STUB_TEST_TAG")); }
std::wstring Quoted(const std::wstring& text) { return L" \"" + text + L"\""; }

// GUM/GUT names in both base directories.
std::vector<std::wstring> Litter() {
  std::vector<std::wstring> names;
  for (const std::wstring& base : {harness::TempDirectory(), harness::ProgramFilesDirectory()}) {
    for (const wchar_t* prefix : {L"GUM", L"GUT"}) {
      for (const std::wstring& name : NamesWithPrefix(base, prefix)) names.push_back(base + L"\\" + name);
    }
  }
  return names;
}

std::vector<std::wstring> NewLitter(const std::vector<std::wstring>& before) {
  std::vector<std::wstring> added;
  for (const std::wstring& path : Litter()) {
    if (std::find(before.begin(), before.end(), path) == before.end()) added.push_back(path);
  }
  return added;
}

struct SetupRun {
  harness::StubResult result;
  std::multimap<std::string, std::string> record;  // empty when the setup program never ran
  std::wstring stub;                                // the started copy
  std::wstring scratch;
  std::vector<std::wstring> leftBehind;             // new GUM/GUT entries after the run

  bool SetupRan() const { return !record.empty(); }
  std::wstring CommandLine() const { return harness::Widen(RecordValue(record, "command_line")); }
  std::wstring SetupPath() const { return harness::Widen(RecordValue(record, "module")); }
  // The setup-path piece as the stub writes it: quoted when it has a blank.
  std::wstring SetupPiece() const {
    const std::wstring path = SetupPath();
    return path.find(L' ') == std::wstring::npos ? path : L"\"" + path + L"\"";
  }
};

struct Options {
  std::wstring arguments;
  std::wstring stubName = L"stub.exe";
  std::vector<std::pair<std::wstring, std::wstring>> environment;
  std::wstring rawCommandLine;  // use "%STUB%" for the copy's path
  DWORD timeoutMs = INFINITE;   // at the limit the stub and all it started are ended
};

// Copies the stub at `source` into a fresh scratch directory, runs it with
// the fake setup program's record switched on, and collects the results.
SetupRun RunCopy(const std::wstring& source, const std::wstring& test, const Options& options = {}) {
  SetupRun run;
  run.scratch = harness::FreshDirectory(test);
  run.stub = harness::CopyInto(source, run.scratch, options.stubName);
  const std::wstring recordPath = run.scratch + L"\\record.txt";
  harness::StubLaunch launch{run.stub, options.arguments};
  launch.environment = options.environment;
  launch.environment.emplace_back(L"FAKE_SETUP_RECORD", recordPath);
  launch.currentDirectory = run.scratch;
  if (!options.rawCommandLine.empty()) {
    launch.rawCommandLine = options.rawCommandLine;
    launch.rawCommandLine.replace(launch.rawCommandLine.find(L"%STUB%"), 6, run.stub);
  }
  const auto before = Litter();
  run.result = harness::RunStub(launch, options.timeoutMs);
  run.record = harness::ReadRecord(recordPath);
  run.leftBehind = NewLitter(before);
  return run;
}

// The same for the stub named by the environment variable `variable`.
SetupRun RunVariant(const char* variable, const std::wstring& test, const Options& options = {}) {
  return RunCopy(harness::PathFromEnvironment(variable), test, options);
}

void RemoveLeftovers(const SetupRun& run) {
  for (const std::wstring& path : run.leftBehind) harness::RemoveTree(path);
}

struct CommandLineRow {
  const char* what;
  std::wstring arguments;
  bool ownPath;           // the started file's path follows the arguments
  bool tag;               // the tag comes last
  std::wstring expected;  // what follows the setup-path piece, own path and tag left out
};

TEST(HandOff, CommandLineFromArgumentsAndTag) {
  const CommandLineRow rows[] = {
      {"no arguments", L"", false, true, kFixedSwitches},
      {"nomitag alone", L"/nomitag", false, false, L""},
      {"NOMITAG at the end", L"/a /NOMITAG", false, false, L" /a"},
      {"nomitag with a trailing blank", L"/a /nomitag ", false, true, L" /a /nomitag "},
      {"RECOVER in capitals", L"/RECOVER", false, true, L" /RECOVER"},
      {"recover glued to more", L"/recoverX", true, true, L" /recoverX"},
      {"recover then nomitag", L"/recover /nomitag", true, true, L" /recover /nomitag"},
      {"quotes in arguments", L"\"a b\" /c=\"d\"", false, true, L" \"a b\" /c=\"d\""},
  };
  for (const CommandLineRow& row : rows) {
    const SetupRun run = RunVariant("STUB_TAGGED_EXE", L"cl", {row.arguments});
    ASSERT_TRUE(run.SetupRan()) << row.what;
    EXPECT_EQ(run.result.exitCode, 0u) << row.what;
    std::wstring expected = run.SetupPiece() + row.expected;
    if (row.ownPath) expected += Quoted(run.stub);
    if (row.tag) expected += Quoted(Tag());
    EXPECT_EQ(run.CommandLine(), expected) << row.what;
    EXPECT_TRUE(run.leftBehind.empty()) << row.what;
    RemoveLeftovers(run);
  }
}

TEST(HandOff, StubStartedFromAPathWithBlanks) {
  Options options;
  options.stubName = L"my stub.exe";
  options.rawCommandLine = L"\"%STUB%\"   \"quoted arg\" x";
  const SetupRun run = RunVariant("STUB_TAGGED_EXE", L"with blanks", options);
  ASSERT_TRUE(run.SetupRan());
  EXPECT_EQ(run.CommandLine(), run.SetupPiece() + L" \"quoted arg\" x" + Quoted(Tag()));
}

TEST(HandOff, SetupPathQuotedOnlyWhenItHasABlank) {
  // A Program Files folder without blanks, so only the member's name decides.
  const std::wstring programFiles = harness::FreshDirectory(L"pf");
  harness::ScopedRegistryValue folder(HKEY_LOCAL_MACHINE, kCurrentVersion, L"ProgramFilesDir", programFiles);
  struct Row {
    const char* variable;
    std::wstring arguments;
    bool quoted;
  };
  const Row rows[] = {{"STUB_TAGGED_EXE", L"/x", false}, {"STUB_BLANK_SETUP_EXE", L"/x", true}};
  for (const Row& row : rows) {
    const SetupRun run = RunVariant(row.variable, L"quoting", {row.arguments});
    ASSERT_TRUE(run.SetupRan()) << row.variable;
    const std::wstring path = run.SetupPath();
    EXPECT_EQ(DirectoryOf(DirectoryOf(path)), programFiles) << row.variable;
    const std::wstring piece = row.quoted ? L"\"" + path + L"\"" : path;
    EXPECT_EQ(run.CommandLine().compare(0, piece.size() + 1, piece + L" "), 0)
        << Utf8(run.CommandLine()) << " (" << row.variable << ")";
    EXPECT_TRUE(harness::ListDirectory(programFiles).empty()) << row.variable;
  }
}

TEST(HandOff, TagBytesAboveAsciiAreWidenedWithTheAnsiCodePage) {
  const char tag[] = "name=Caf\xe9 \xc0 la carte";
  wchar_t widened[64] = {};
  ASSERT_GT(MultiByteToWideChar(CP_ACP, 0, tag, -1, widened, 64), 0);
  const SetupRun run = RunVariant("STUB_ANSI_TAG_EXE", L"ansi tag");
  ASSERT_TRUE(run.SetupRan());
  EXPECT_EQ(run.CommandLine(), run.SetupPiece() + kFixedSwitches + Quoted(widened));
}

TEST(HandOff, TagsWithBackslashesReachTheSetupProgramExactly) {
  // As tagged in CMakeLists.txt: backslashes inside, and one, two and three
  // before the closing quote, where they must be doubled.
  const struct {
    const char* file;
    std::wstring tag;
    std::wstring piece;  // between the quotes on the command line
  } rows[] = {
      {"stub-backslash-tag-1.exe", L"dir=C:\\Program Files\\Zin\\", L"dir=C:\\Program Files\\Zin\\\\"},
      {"stub-backslash-tag-2.exe", L"two=x\\\\", L"two=x\\\\\\\\"},
      {"stub-backslash-tag-3.exe", L"three=x\\\\\\", L"three=x\\\\\\\\\\\\"},
      {"stub-backslash-tag-4.exe", L"share=\\\\server\\share\\x", L"share=\\\\server\\share\\x"},
  };
  const std::wstring directory = harness::PathFromEnvironment("STUB_BACKSLASH_TAG_DIR");
  for (const auto& row : rows) {
    for (const std::wstring arguments : {L"", L"/recover"}) {
      const SetupRun run = RunCopy(directory + L"\\" + harness::Widen(row.file), L"backslash tag", {arguments});
      ASSERT_TRUE(run.SetupRan()) << row.file;
      const std::wstring expected = run.SetupPiece() + (arguments.empty() ? std::wstring(kFixedSwitches) : L" " + arguments) +
                                    (arguments.empty() ? L"" : Quoted(run.stub)) + Quoted(row.piece);
      EXPECT_EQ(run.CommandLine(), expected) << row.file;
      const std::vector<std::string> argv = RecordValues(run.record, "argv");
      const std::vector<std::string> crtArgv = RecordValues(run.record, "crt_argv");
      ASSERT_FALSE(argv.empty());
      ASSERT_FALSE(crtArgv.empty());
      EXPECT_EQ(harness::Widen(argv.back()), row.tag) << "CommandLineToArgvW: " << row.file;
      EXPECT_EQ(harness::Widen(crtArgv.back()), row.tag) << "C run time: " << row.file;
      EXPECT_EQ(argv.size(), arguments.empty() ? 5u : 4u) << row.file;
      if (!arguments.empty()) EXPECT_EQ(harness::Widen(argv[2]), run.stub) << row.file;
      RemoveLeftovers(run);
    }
  }
}

TEST(HandOff, ArgumentsOutsideTheAnsiCodePageArriveWhole) {
  // Cyrillic, CJK and an accented letter: no single ANSI code page holds all.
  const std::wstring arguments = L"/path=\"C:\\\u0414\u0430\u043d\u043d\u044b\u0435\\\u65e5\u672c\" /name=caf\u00e9";
  const SetupRun run = RunVariant("STUB_TAGGED_EXE", L"wide arguments", {arguments});
  ASSERT_TRUE(run.SetupRan());
  EXPECT_EQ(run.CommandLine(), run.SetupPiece() + L" " + arguments + Quoted(Tag()));
  const std::vector<std::string> argv = RecordValues(run.record, "argv");
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(harness::Widen(argv[1]), L"/path=C:\\\u0414\u0430\u043d\u043d\u044b\u0435\\\u65e5\u672c");
  EXPECT_EQ(harness::Widen(argv[2]), L"/name=caf\u00e9");
  RemoveLeftovers(run);
}

TEST(HandOff, SetupPathWithABlankIsQuotedAtAnyLength) {
  // The work directory is "<base>\\GUMxxxx.tmp"; the setup program's name has
  // 30 characters, blanks among them. Lengths around MAX_PATH, where quoting
  // in a 260-character buffer stopped at 257. A path of 260 characters or
  // more cannot be extracted at all.
  const std::wstring name = L"Zin Setup with a long name.exe";
  const std::wstring scratch = harness::FreshDirectory(L"longsetup");
  for (size_t length : {255, 256, 257, 258, 259}) {
    // An unquoted path would be tried up to each blank as a program: the
    // first try, "<scratch>\\<length>.exe", is a program that is not the
    // setup program.
    const std::wstring prefix = scratch + L"\\" + std::to_wstring(length);
    harness::CopyInto(harness::PathFromEnvironment("FAKE_SETUP_EXE"), scratch, std::to_wstring(length) + L".exe");
    // The work directory's name has 1 to 4 hex digits (Wine counts from its
    // tick count): the base is sized for the digits of the run before, and the
    // run repeated until the path has the length wanted.
    size_t seen = 0;
    size_t digits = 4;
    for (int attempt = 0; attempt < 4 && seen != length; ++attempt) {
      std::wstring base = prefix + L" ";
      base.append(length - name.size() - 1 - (digits + 7) - 1 - base.size(), L'p');
      CreateDirectoryW(base.c_str(), nullptr);
      harness::ScopedRegistryValue folder(HKEY_LOCAL_MACHINE, kCurrentVersion, L"ProgramFilesDir", base);
      const SetupRun run = RunVariant("STUB_LONG_SETUP_EXE", L"long setup", {L"/x"});
      ASSERT_TRUE(run.SetupRan()) << length;
      const std::wstring path = run.SetupPath();
      EXPECT_EQ(DirectoryOf(DirectoryOf(path)), base) << "the setup program was started, not " << Utf8(path);
      seen = path.size();
      digits = NameOf(DirectoryOf(path)).size() - 7;
      EXPECT_EQ(run.CommandLine(), L"\"" + path + L"\" /x") << seen;
      const std::vector<std::string> argv = RecordValues(run.record, "argv");
      ASSERT_EQ(argv.size(), 2u) << seen;
      EXPECT_EQ(harness::Widen(argv[0]), path) << seen;
      EXPECT_TRUE(harness::ListDirectory(base).empty()) << seen;
      RemoveLeftovers(run);
    }
    EXPECT_EQ(seen, length) << "no run had a setup path of this length";
  }
}

TEST(HandOff, NoUsableTag) {
  struct Row {
    const char* what;
    const char* variable;
  };
  const Row rows[] = {
      {"unsigned", "STUB_EXE"},
      {"signed, reserved room left empty", "STUB_SIGNED_EXE"},
      {"tag with a double quote", "STUB_QUOTE_TAG_EXE"},
  };
  for (const Row& row : rows) {
    // Without arguments there is nothing to tell the setup program.
    const SetupRun bare = RunVariant(row.variable, L"untagged");
    EXPECT_EQ(bare.result.exitCode, 0x80040750u) << row.what;
    ASSERT_EQ(bare.result.boxes.size(), 1u) << row.what;
    EXPECT_EQ(bare.result.boxes[0].text, L"Unknown Installer Error") << row.what;
    EXPECT_EQ(bare.result.boxes[0].caption, L"Zin Installer") << row.what;
    EXPECT_FALSE(bare.SetupRan()) << row.what;
    EXPECT_TRUE(bare.leftBehind.empty()) << row.what;
    RemoveLeftovers(bare);

    // With arguments they are passed on, and no tag follows.
    const SetupRun withArguments = RunVariant(row.variable, L"untagged", {L"/silent"});
    ASSERT_TRUE(withArguments.SetupRan()) << row.what;
    EXPECT_TRUE(withArguments.result.boxes.empty()) << row.what;
    EXPECT_EQ(withArguments.CommandLine(), withArguments.SetupPiece() + L" /silent") << row.what;
    RemoveLeftovers(withArguments);
  }
}

TEST(HandOff, WhatTheSetupProgramSeesOfItsStart) {
  Options options;
  options.environment.emplace_back(L"FAKE_SETUP_ECHO", L"from the stub's environment");
  const SetupRun run = RunVariant("STUB_TAGGED_EXE", L"start", options);
  ASSERT_TRUE(run.SetupRan());
  EXPECT_EQ(harness::Widen(RecordValue(run.record, "current_directory")), run.scratch);
  EXPECT_EQ(RecordValue(run.record, "echo"), "from the stub's environment");
  const unsigned long flags = std::stoul(RecordValue(run.record, "startup_flags"), nullptr, 16);
  EXPECT_EQ(flags & 0x81u, 0x81u) << "STARTF_USESHOWWINDOW | STARTF_FORCEOFFFEEDBACK";
  EXPECT_EQ(RecordValue(run.record, "show_window"), "1");

  // The members and the self-copy stand beside it while it runs.
  const std::vector<std::string> files = RecordValues(run.record, "file");
  EXPECT_EQ(files.size(), 13u) << "12 distinct members and the self-copy";
  EXPECT_NE(std::find(files.begin(), files.end(), "ZinUpdate.exe"), files.end());
  EXPECT_NE(std::find(files.begin(), files.end(), "ZinUpdateSetup.exe"), files.end());
  EXPECT_EQ(harness::Widen(RecordValue(run.record, "module")).substr(run.SetupPath().rfind(L'\\') + 1),
            L"ZinUpdate.exe");
  WIN32_FILE_ATTRIBUTE_DATA stub;
  ASSERT_TRUE(GetFileAttributesExW(run.stub.c_str(), GetFileExInfoStandard, &stub));
  const std::vector<std::string> sizes = RecordValues(run.record, "file_size");
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), "ZinUpdateSetup.exe:" + std::to_string(stub.nFileSizeLow)),
            sizes.end())
      << "the self-copy is the started file, byte for byte";
  // Started in Program Files (Wine's user is an administrator), then removed.
  EXPECT_EQ(DirectoryOf(DirectoryOf(run.SetupPath())), harness::ProgramFilesDirectory());
  EXPECT_TRUE(run.leftBehind.empty());
}

TEST(HandOff, ExitCodesPassThroughWhole) {
  struct Row {
    const wchar_t* setupExitCode;
    uint32_t expected;
  };
  const Row rows[] = {{L"0", 0u}, {L"1", 1u}, {L"0x7FFFFFFF", 0x7FFFFFFFu}, {L"0x87654321", 0x87654321u},
                      {L"0xFFFFFFFE", 0xFFFFFFFEu}};
  for (const Row& row : rows) {
    Options options;
    options.environment.emplace_back(L"FAKE_SETUP_EXIT_CODE", row.setupExitCode);
    const SetupRun run = RunVariant("STUB_TAGGED_EXE", L"exit", options);
    EXPECT_TRUE(run.SetupRan()) << Utf8(row.setupExitCode);
    EXPECT_EQ(run.result.exitCode, row.expected) << Utf8(row.setupExitCode);
    EXPECT_TRUE(run.result.boxes.empty());
    EXPECT_TRUE(run.leftBehind.empty()) << Utf8(row.setupExitCode);
    RemoveLeftovers(run);
  }
}

TEST(HandOff, SetupProgramThatCannotStartGivesTheSystemErrorCode) {
  const SetupRun run = RunVariant("STUB_BAD_SETUP_EXE", L"bad setup", {L"/x"});
  EXPECT_FALSE(run.SetupRan());
  EXPECT_NE(run.result.exitCode, 0xFFFFFFFFu);
  EXPECT_EQ(run.result.exitCode, static_cast<uint32_t>(ERROR_BAD_EXE_FORMAT));
  EXPECT_TRUE(run.result.boxes.empty());
  EXPECT_TRUE(run.leftBehind.empty());
  RemoveLeftovers(run);
}

TEST(HandOff, CommandLineThatDoesNotFitStartsNothing) {
  // The longest tag leaves room for the fixed switches; long arguments in
  // front of it make a line that Wine would cut (the tag losing its closing
  // quote) and Windows would refuse.
  const std::wstring tag(32469, L'x');
  for (const size_t argumentLength : {size_t{0}, size_t{100}, size_t{300}}) {
    SCOPED_TRACE(argumentLength);
    const std::wstring arguments(argumentLength, L'a');
    const SetupRun run = RunVariant("STUB_LONGEST_TAG_EXE", L"longest tag", {arguments});
    const bool fits = argumentLength < 300;
    EXPECT_EQ(run.SetupRan(), fits);
    EXPECT_EQ(run.result.exitCode, fits ? 0u : 0xFFFFFFFFu);
    if (fits) {
      EXPECT_EQ(run.CommandLine(),
                run.SetupPiece() + (arguments.empty() ? std::wstring(kFixedSwitches) : L" " + arguments) + Quoted(tag));
    }
    EXPECT_TRUE(run.result.boxes.empty());
    EXPECT_TRUE(run.leftBehind.empty());
    RemoveLeftovers(run);
  }
}

TEST(HandOff, NoSetupProgramInTheArchive) {
  // Extracted, self-copied, then nothing is started, nothing shown, all removed.
  for (const std::wstring arguments : {L"", L"/x"}) {
    const SetupRun run = RunVariant("STUB_WITHOUT_SETUP_EXE", L"no setup", {arguments});
    EXPECT_EQ(run.result.exitCode, 0xFFFFFFFFu) << Utf8(arguments);
    EXPECT_TRUE(run.result.boxes.empty()) << Utf8(arguments);
    EXPECT_TRUE(run.leftBehind.empty()) << Utf8(arguments);
    RemoveLeftovers(run);
  }
}

TEST(CleanUp, KeepFilesExitCodeLeavesArchiveAndWorkDirectory) {
  Options options;
  options.environment.emplace_back(L"FAKE_SETUP_EXIT_CODE", L"0x8004FFFF");
  const SetupRun run = RunVariant("STUB_TAGGED_EXE", L"keep", options);
  EXPECT_EQ(run.result.exitCode, 0x8004FFFFu);
  const std::wstring work = DirectoryOf(run.SetupPath());
  const std::wstring base = DirectoryOf(work);
  ASSERT_EQ(run.leftBehind.size(), 2u);
  std::vector<std::wstring> kinds;
  for (const std::wstring& path : run.leftBehind) {
    EXPECT_EQ(DirectoryOf(path), base);
    kinds.push_back(path.substr(base.size() + 1, 3));
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::wstring>{L"GUM", L"GUT"}));
  EXPECT_EQ(harness::ListDirectory(work), std::vector<std::wstring>{L"ZinUpdateSetup.exe"})
      << "the members are deleted all the same";
  RemoveLeftovers(run);
}

TEST(CleanUp, MemberWithTheSelfCopysName) {
  struct Row {
    const wchar_t* exitCode;
    size_t leftBehind;
  };
  // The self-copy replaces the member; the reader recorded that path, so it
  // deletes the self-copy even when the launcher keeps its files.
  for (const Row& row : {Row{L"0", 0}, Row{L"0x8004FFFF", 2}}) {
    Options options{L"/x"};
    options.environment.emplace_back(L"FAKE_SETUP_EXIT_CODE", row.exitCode);
    const SetupRun run = RunVariant("STUB_SELF_NAMED_EXE", L"self named", options);
    ASSERT_TRUE(run.SetupRan());
    WIN32_FILE_ATTRIBUTE_DATA stub;
    ASSERT_TRUE(GetFileAttributesExW(run.stub.c_str(), GetFileExInfoStandard, &stub));
    EXPECT_EQ(RecordValues(run.record, "file"), (std::vector<std::string>{"ZinUpdate.exe", "ZinUpdateSetup.exe"}));
    const std::vector<std::string> sizes = RecordValues(run.record, "file_size");
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), "ZinUpdateSetup.exe:" + std::to_string(stub.nFileSizeLow)),
              sizes.end())
        << "the self-copy replaced the member";
    EXPECT_EQ(run.leftBehind.size(), row.leftBehind) << Utf8(row.exitCode);
    if (row.leftBehind != 0) EXPECT_TRUE(harness::ListDirectory(DirectoryOf(run.SetupPath())).empty());
    RemoveLeftovers(run);
  }
}

TEST(SelfCopy, TheStartedFileCannotBeSwappedDuringTheRun) {
  // What a same-user process could try while an elevated stub unpacks: move
  // the started file away and put another one at its path. The stub holds the
  // file from its start and copies it, and reads its tag, through that handle.
  const std::wstring programFiles = harness::FreshDirectory(L"pf swap");
  harness::ScopedRegistryValue folder(HKEY_LOCAL_MACHINE, kCurrentVersion, L"ProgramFilesDir", programFiles);
  const std::wstring scratch = harness::FreshDirectory(L"swap");
  const std::wstring stub = harness::CopyInto(harness::PathFromEnvironment("STUB_TAGGED_EXE"), scratch, L"stub.exe");
  const std::wstring impostor = harness::CopyInto(harness::PathFromEnvironment("STUB_EXE"), scratch, L"other.exe");
  WIN32_FILE_ATTRIBUTE_DATA original;
  ASSERT_TRUE(GetFileAttributesExW(stub.c_str(), GetFileExInfoStandard, &original));
  const std::wstring recordPath = scratch + L"\\record.txt";

  harness::StubLaunch launch{stub, L"/x"};
  launch.environment.emplace_back(L"FAKE_SETUP_RECORD", recordPath);
  launch.currentDirectory = scratch;
  harness::StubProcess process = harness::StartStub(launch);
  // Once the work directory exists the stub is past its start-up and still
  // unpacking: then swap. Only a directory counts: the placeholder file that
  // reserves its name comes and goes first.
  auto workDirectoryExists = [&] {
    for (const std::wstring& name : harness::NamesWithPrefix(programFiles, L"GUM")) {
      const DWORD attributes = GetFileAttributesW((programFiles + L"\\" + name).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
    }
    return false;
  };
  bool started = false;
  for (int i = 0; i < 20000 && !(started = workDirectoryExists()); ++i) Sleep(1);
  ASSERT_TRUE(started) << "no work directory appeared";
  const bool movedAway = MoveFileW(stub.c_str(), (stub + L".moved").c_str()) != 0;
  const DWORD moveError = GetLastError();
  if (movedAway) MoveFileW(impostor.c_str(), stub.c_str());
  const harness::StubResult result = harness::FinishStub(process);

  const auto record = harness::ReadRecord(recordPath);
  ASSERT_FALSE(record.empty()) << "the setup program did not run";
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(harness::Widen(RecordValue(record, "command_line")),
            L"\"" + harness::Widen(RecordValue(record, "module")) + L"\" /x" + Quoted(Tag()))
      << "the tag of the started file";
  const std::vector<std::string> sizes = RecordValues(record, "file_size");
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), "ZinUpdateSetup.exe:" + std::to_string(original.nFileSizeLow)),
            sizes.end())
      << "the self-copy is the started file";
  // Where the swap came too late to matter, it may have succeeded; while the
  // stub holds the file it fails.
  if (!movedAway) EXPECT_EQ(moveError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(harness::ListDirectory(programFiles).empty());
}

TEST(CleanUp, WhatTheSetupProgramLeavesStays) {
  struct Row {
    const char* what;
    std::pair<std::wstring, std::wstring> variable;
    std::vector<std::wstring> remaining;
  };
  const Row rows[] = {
      {"a file it created", {L"FAKE_SETUP_CREATE_FILE", L"left-behind.txt"}, {L"left-behind.txt"}},
      {"a member still open", {L"FAKE_SETUP_HOLD_FILE", L"ZinUpdate.exe"}, {L"ZinUpdate.exe"}},
  };
  for (const Row& row : rows) {
    Options options;
    options.environment = {row.variable, {L"FAKE_SETUP_HOLD_MS", L"4000"}, {L"FAKE_SETUP_EXIT_CODE", L"7"}};
    const SetupRun run = RunVariant("STUB_TAGGED_EXE", L"left", options);
    EXPECT_EQ(run.result.exitCode, 7u) << row.what;
    EXPECT_TRUE(run.result.boxes.empty()) << row.what;
    ASSERT_EQ(run.leftBehind.size(), 1u) << "only the work directory: " << row.what;
    EXPECT_EQ(run.leftBehind[0], DirectoryOf(run.SetupPath())) << row.what;
    EXPECT_EQ(harness::ListDirectory(run.leftBehind[0]), row.remaining) << row.what;
    Sleep(4500);  // let a holder end before cleaning up
    RemoveLeftovers(run);
  }
}

TEST(HandOff, SetupProgramNamedLikeTheSelfCopyIsNeverStarted) {
  // The self-copy would replace it and the stub would start itself, again
  // and again: bounded, so that such a chain is ended and seen.
  for (const std::wstring arguments : {L"", L"/x"}) {
    const SetupRun run = RunVariant("STUB_SELF_SETUP_EXE", L"self setup", {arguments, L"stub.exe", {}, {}, 20000});
    EXPECT_FALSE(run.result.timedOut) << Utf8(arguments);
    EXPECT_EQ(run.result.exitCode, 0xFFFFFFFFu) << Utf8(arguments);
    EXPECT_EQ(run.result.processesStarted, 1u) << "nothing is started: " << Utf8(arguments);
    EXPECT_FALSE(run.SetupRan()) << Utf8(arguments);
    EXPECT_TRUE(run.result.boxes.empty()) << Utf8(arguments);
    EXPECT_TRUE(run.leftBehind.empty()) << Utf8(arguments);
    RemoveLeftovers(run);
  }
}

TEST(HandOff, MemberNamedLikeADeviceEndsTheRun) {
  // COM with a superscript one, the byte 0xB9 in the archive: a device on
  // Windows, which Wine creates as a plain file. Only where the ANSI code page
  // reads that byte as the superscript.
  wchar_t widened[2] = {};
  MultiByteToWideChar(CP_ACP, 0, "\xB9", 1, widened, 2);
  if (widened[0] != L'\u00B9') GTEST_SKIP() << "the ANSI code page has no superscript one at 0xB9";
  const SetupRun run = RunVariant("STUB_DEVICE_MEMBER_EXE", L"device member", {L"/x"});
  EXPECT_EQ(run.result.exitCode, 0xFFFFFFFFu);
  EXPECT_FALSE(run.SetupRan());
  EXPECT_EQ(run.result.processesStarted, 1u);
  EXPECT_TRUE(run.leftBehind.empty());
  RemoveLeftovers(run);
}

}  // namespace
