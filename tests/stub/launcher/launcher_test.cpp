// Where the launcher stages its files, in-process under Wine (whose default
// user is an administrator).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "harness.h"
#include "setup_launcher.h"
#include "temp_name.h"

namespace {

using harness::DirectoryOf;
using harness::ListDirectory;
using harness::NameOf;
using harness::NamesWithPrefix;

const wchar_t kCurrentVersion[] = L"Software\\Microsoft\\Windows\\CurrentVersion";


// Sets an environment variable of this process for one test.
class ScopedEnvironment {
public:
  ScopedEnvironment(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t buffer[4096];
    const DWORD length = GetEnvironmentVariableW(name, buffer, 4096);
    had_ = length > 0 && length < 4096;
    if (had_) previous_.assign(buffer, length);
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedEnvironment() { SetEnvironmentVariableW(name_, had_ ? previous_.c_str() : nullptr); }

private:
  const wchar_t* name_;
  bool had_ = false;
  std::wstring previous_;
};

TEST(WorkDirectory, AdministratorGetsAUniqueDirectoryDirectlyInProgramFiles) {
  const std::wstring programFiles = harness::ProgramFilesDirectory();
  const auto before = NamesWithPrefix(programFiles, L"GUM");
  std::wstring work;
  {
    SetupLauncher launcher(nullptr, L"");
    ASSERT_TRUE(launcher.MakeWorkDirectoryInProgramFiles());
    work = launcher.WorkDirectory();
    EXPECT_EQ(launcher.BaseDirectory(), programFiles);
    EXPECT_EQ(DirectoryOf(work), programFiles);
    EXPECT_EQ(NameOf(work).compare(0, 3, L"GUM"), 0) << harness::Utf8(work);
    EXPECT_NE(work.back(), L'\\');
    EXPECT_TRUE(GetFileAttributesW(work.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
  }
  // The destruction removes the work directory and nothing else.
  EXPECT_FALSE(harness::Exists(work));
  EXPECT_TRUE(harness::Exists(programFiles));
  EXPECT_EQ(NamesWithPrefix(programFiles, L"GUM"), before);
}

TEST(WorkDirectory, TemporaryDirectoryWhenProgramFilesCannotTakeADirectory) {
  // Program Files pointing at a plain file: the folder exists for the shell,
  // but no directory can be made in it.
  const std::wstring scratch = harness::FreshDirectory(L"pf-file");
  const std::wstring plainFile = scratch + L"\\not-a-directory";
  HANDLE file = CreateFileW(plainFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  harness::ScopedRegistryValue programFiles(HKEY_LOCAL_MACHINE, kCurrentVersion, L"ProgramFilesDir", plainFile);

  const std::wstring temp = harness::TempDirectory();
  SetupLauncher launcher(nullptr, L"");
  EXPECT_FALSE(launcher.MakeWorkDirectoryInProgramFiles());
  EXPECT_TRUE(launcher.WorkDirectory().empty());
  EXPECT_TRUE(launcher.BaseDirectory().empty());

  // Run falls back to the temporary directory; this test program has no
  // payload, so the run then fails and its destruction cleans up.
  EXPECT_EQ(launcher.Run(), STUB_E_RUN_FAILED);
  EXPECT_EQ(launcher.Failure(), RunFailure::kPayloadMissing);
  EXPECT_EQ(launcher.BaseDirectory(), temp + L"\\");
  EXPECT_EQ(DirectoryOf(launcher.WorkDirectory()), temp);
  EXPECT_EQ(ListDirectory(scratch), std::vector<std::wstring>{L"not-a-directory"});
}

TEST(WorkDirectory, LongTemporaryPathWithoutProgramFilesCreatesNothing) {
  const std::wstring scratch = harness::FreshDirectory(L"long-temp");
  harness::ScopedRegistryValue programFiles(HKEY_LOCAL_MACHINE, kCurrentVersion, L"ProgramFilesDir",
                                            scratch + L"\\missing\\Program Files");
  // 270 characters: GetTempPathW cannot return it in MAX_PATH.
  std::wstring longTemp = scratch + L"\\";
  longTemp.append(270 - longTemp.size(), L't');
  ScopedEnvironment tmp(L"TMP", longTemp);
  ScopedEnvironment temp(L"TEMP", longTemp);
  {
    SetupLauncher launcher(nullptr, L"");
    EXPECT_EQ(launcher.Run(), STUB_E_RUN_FAILED);
    EXPECT_EQ(launcher.Failure(), RunFailure::kNoWorkDirectory);
    EXPECT_TRUE(launcher.WorkDirectory().empty());
    EXPECT_TRUE(launcher.FilesToDelete().empty());
  }
  EXPECT_TRUE(ListDirectory(scratch).empty());
}

TEST(WorkDirectory, MissingBaseDirectoryIsCreatedAndKept) {
  const std::wstring scratch = harness::FreshDirectory(L"base");
  struct Row {
    const char* what;
    std::wstring base;
    bool exists;
  };
  const Row rows[] = {
      {"missing base", scratch + L"\\new-base", false},
      {"existing base", scratch + L"\\old-base", true},
  };
  for (const Row& row : rows) {
    if (row.exists) CreateDirectoryW(row.base.c_str(), nullptr);
    {
      SetupLauncher launcher(nullptr, L"");
      ASSERT_TRUE(launcher.MakeUniqueDirectory(row.base)) << row.what;
      EXPECT_EQ(DirectoryOf(launcher.WorkDirectory()), row.base) << row.what;
      EXPECT_TRUE(launcher.BaseDirectory().empty()) << "left to the caller: " << row.what;
    }
    EXPECT_TRUE(harness::Exists(row.base)) << row.what;
    EXPECT_TRUE(ListDirectory(row.base).empty()) << row.what;
  }
}

TEST(WorkDirectory, BaseThatCannotBeCreatedFails) {
  const std::wstring scratch = harness::FreshDirectory(L"deep");
  SetupLauncher launcher(nullptr, L"");
  EXPECT_FALSE(launcher.MakeUniqueDirectory(scratch + L"\\two\\levels"));
  EXPECT_TRUE(launcher.WorkDirectory().empty());
  EXPECT_TRUE(ListDirectory(scratch).empty());
}

// True when the DACL of `path` grants something to Everyone (WD).
bool EveryoneHasAccess(const std::wstring& path) {
  const std::wstring dacl = harness::DaclSddl(path);
  EXPECT_NE(dacl, L"") << harness::Utf8(path);
  return dacl.find(L";;;WD)") != std::wstring::npos;
}

// An elevated run (Wine's user is an administrator) stages for administrators
// only, in Program Files and in the temporary directory it falls back to:
// the work directory and the archive file beside it. Wine keeps no security
// descriptor of its own for files: it reads one back from the Unix mode, and
// makes that mode from the DACL given at creation. So what shows here is that
// the DACL given grants other users nothing: no entry for Everyone, which a
// directory or file made there with default security has.
TEST(WorkDirectory, ElevatedRunStagesForAdministratorsOnly) {
  const std::wstring scratch = harness::FreshDirectory(L"admin-only");
  const std::wstring plainFile = scratch + L"\\not-a-directory";
  HANDLE blocker = CreateFileW(plainFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(blocker, INVALID_HANDLE_VALUE);
  CloseHandle(blocker);
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "temporary directory" : "Program Files");
    std::unique_ptr<harness::ScopedRegistryValue> programFiles;
    if (fallback) {
      programFiles.reset(
          new harness::ScopedRegistryValue(HKEY_LOCAL_MACHINE, kCurrentVersion, L"ProgramFilesDir", plainFile));
    }
    SetupLauncher launcher(nullptr, L"");
    ASSERT_TRUE(launcher.MakeWorkDirectoryInProgramFiles() || (fallback && launcher.MakeWorkDirectoryInTemp()));
    EXPECT_EQ(DirectoryOf(launcher.WorkDirectory()),
              fallback ? harness::TempDirectory() : harness::ProgramFilesDirectory());
    EXPECT_TRUE(launcher.StagedForAdministrators());

    const std::wstring reference = launcher.BaseDirectory() + (fallback ? L"" : L"\\") + L"stub-default-security";
    ASSERT_TRUE(CreateDirectoryW(reference.c_str(), nullptr));
    EXPECT_TRUE(EveryoneHasAccess(reference)) << "default security, for comparison";
    RemoveDirectoryW(reference.c_str());
    EXPECT_FALSE(EveryoneHasAccess(launcher.WorkDirectory()));

    wchar_t archive[MAX_PATH] = {};
    ASSERT_TRUE(MakeTempName(launcher.BaseDirectory(), L"GUT", archive));
    EXPECT_TRUE(EveryoneHasAccess(archive)) << "the placeholder, made with default security";
    HANDLE staged = launcher.CreateStagedFile(archive, 0);
    ASSERT_NE(staged, INVALID_HANDLE_VALUE);
    CloseHandle(staged);
    EXPECT_FALSE(EveryoneHasAccess(archive)) << "the archive file, made anew";
    DeleteFileW(archive);
  }
}

// Wine hands back a name that exists when every name of the prefix is taken;
// it belongs to somebody else and must stay as it is. The directory holds
// GUM1.tmp to GUMffff.tmp, one byte each.
TEST(WorkDirectory, ExhaustedUniqueNamesTouchNothing) {
  const std::wstring taken = harness::PathFromEnvironment("STUB_TEST_EXHAUSTED_DIR");
  ASSERT_EQ(ListDirectory(taken).size(), 0xFFFFu);
  wchar_t name[MAX_PATH] = {};
  EXPECT_FALSE(MakeTempName(taken, L"GUM", name)) << harness::Utf8(name);
  {
    SetupLauncher launcher(nullptr, L"");
    EXPECT_FALSE(launcher.MakeUniqueDirectory(taken));
    EXPECT_TRUE(launcher.WorkDirectory().empty());
  }
  const std::vector<std::wstring> left = ListDirectory(taken);
  EXPECT_EQ(left.size(), 0xFFFFu);
  for (const std::wstring& entry : left) {
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    ASSERT_TRUE(GetFileAttributesExW((taken + L"\\" + entry).c_str(), GetFileExInfoStandard, &data));
    ASSERT_EQ(data.nFileSizeLow, 1u) << harness::Utf8(entry);
    ASSERT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u) << harness::Utf8(entry);
  }
}

TEST(SelfCopy, CopiesTheStartedFileAndRecordsIt) {
  const std::wstring scratch = harness::FreshDirectory(L"self-copy");
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring copy;
  {
    SetupLauncher launcher(nullptr, L"");
    ASSERT_TRUE(launcher.MakeUniqueDirectory(scratch));
    EXPECT_FALSE(launcher.CopySelfIntoWorkDirectory()) << "only from the file opened at start-up";
    ASSERT_TRUE(launcher.OpenStartedFile());
    ASSERT_TRUE(launcher.CopySelfIntoWorkDirectory());
    copy = launcher.WorkDirectory() + L"\\ZinUpdateSetup.exe";
    EXPECT_EQ(launcher.FilesToDelete(), FileList{copy});
    WIN32_FILE_ATTRIBUTE_DATA original, copied;
    ASSERT_TRUE(GetFileAttributesExW(self, GetFileExInfoStandard, &original));
    ASSERT_TRUE(GetFileAttributesExW(copy.c_str(), GetFileExInfoStandard, &copied));
    EXPECT_EQ(original.nFileSizeLow, copied.nFileSizeLow);
  }
  EXPECT_FALSE(harness::Exists(copy));
  EXPECT_TRUE(ListDirectory(scratch).empty());
}

TEST(StartedFile, HeldAgainstRenamingAndDeletingUntilTheLauncherIsGone) {
  // A copy of this program, loaded as a module, stands in for the started file.
  const std::wstring scratch = harness::FreshDirectory(L"started-file");
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring started = harness::CopyInto(self, scratch, L"started.exe");
  const std::wstring moved = scratch + L"\\moved.exe";
  HMODULE module = LoadLibraryExW(started.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(module, nullptr);
  {
    SetupLauncher launcher(module, L"");
    ASSERT_TRUE(launcher.OpenStartedFile());
    EXPECT_FALSE(MoveFileW(started.c_str(), moved.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(started.c_str()));
    HANDLE reader = CreateFileW(started.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "others may still read it";
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  }
  FreeLibrary(module);
  EXPECT_TRUE(MoveFileW(started.c_str(), moved.c_str())) << "released with the launcher: " << GetLastError();
}

TEST(StartedFile, UnavailableMeansNoSelfCopy) {
  // A handle that names no module has no path: nothing is opened, and the
  // self-copy fails as when the started file's path is unavailable.
  const std::wstring scratch = harness::FreshDirectory(L"started-file-gone");
  SetupLauncher launcher(reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x10)), L"");
  EXPECT_FALSE(launcher.OpenStartedFile()) << "no module, no path";
  ASSERT_TRUE(launcher.MakeUniqueDirectory(scratch));
  EXPECT_FALSE(launcher.CopySelfIntoWorkDirectory());
  EXPECT_TRUE(launcher.FilesToDelete().empty());
}

TEST(SelfCopy, FailsWhenTheCopysPathDoesNotFit) {
  std::wstring base = harness::FreshDirectory(L"self-copy-long") + L"\\";
  base.append(240 - base.size(), L'd');  // + "\GUMxxxx.tmp\ZinUpdateSetup.exe" > MAX_PATH
  SetupLauncher launcher(nullptr, L"");
  ASSERT_TRUE(launcher.OpenStartedFile());
  ASSERT_TRUE(launcher.MakeUniqueDirectory(base));
  EXPECT_FALSE(launcher.CopySelfIntoWorkDirectory());
  EXPECT_TRUE(launcher.FilesToDelete().empty());
}

TEST(SetupProgram, FirstQualifyingExeMemberIsChosen) {
  struct Row {
    const char* what;
    std::vector<std::wstring> members;
    std::wstring chosen;
  };
  const std::wstring d = L"C:\\w\\GUM1.tmp\\";
  const Row rows[] = {
      {"first exe wins", {d + L"a.dll", d + L"ZinUpdate.exe", d + L"other.exe"}, d + L"ZinUpdate.exe"},
      {"'.exe' alone does not qualify", {d + L".exe", d + L"b.exe"}, d + L"b.exe"},
      {"one letter qualifies", {d + L"x.exe"}, d + L"x.exe"},
      {"capitals qualify and are kept", {d + L"SETUP.EXE"}, d + L"SETUP.EXE"},
      {"trailing extension does not", {d + L"setup.exe.bak", d + L"setup.exe "}, L""},
      {"no exe at all", {d + L"readme.txt"}, L""},
      {"path without a backslash", {L"plain.Exe"}, L"plain.Exe"},
  };
  for (const Row& row : rows) {
    SetupLauncher launcher(nullptr, L"");
    for (const std::wstring& member : row.members) ForwardExtractedFile(&launcher, member.c_str());
    EXPECT_EQ(launcher.SetupProgramPath(), row.chosen) << row.what;
    EXPECT_EQ(launcher.FilesToDelete(), row.members) << row.what;
  }
}

// The two ways a hand-off ends before anything is started, told apart by the
// reason although both leave STUB_E_RUN_FAILED (this program carries no tag).
TEST(HandOff, EndsWithoutStartingAnythingForTheseReasons) {
  const struct {
    const char* what;
    const wchar_t* member;  // extracted before the hand-off, or null
    std::wstring arguments;
    RunFailure failure;
  } cases[] = {
      {"no member qualifies", L"C:\\w\\readme.txt", L"/silent", RunFailure::kNoSetupProgram},
      {"nothing extracted", nullptr, L"", RunFailure::kNoSetupProgram},
      {"no arguments and no tag", L"C:\\w\\setup.exe", L"", RunFailure::kUntagged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetupLauncher launcher(GetModuleHandleW(nullptr), c.arguments);
    if (c.member != nullptr) ForwardExtractedFile(&launcher, c.member);
    EXPECT_EQ(launcher.HandOff(), c.failure);
    EXPECT_EQ(launcher.ExitCode(), STUB_E_RUN_FAILED);
  }
}

TEST(SetupProgram, TheSelfCopysNameIsNeverRun) {
  struct Row {
    const char* what;
    std::vector<std::wstring> members;
    bool selfCopy;
  };
  const std::wstring d = L"C:\\w\\GUM1.tmp\\";
  const Row rows[] = {
      {"the self-copy's name", {d + L"ZinUpdateSetup.exe"}, true},
      {"in any letter case", {d + L"zinupdatesetup.EXE"}, true},
      {"after members that do not qualify", {d + L"a.dll", d + L"ZINUPDATESETUP.EXE", d + L"b.exe"}, true},
      {"only as a later member", {d + L"ZinUpdate.exe", d + L"ZinUpdateSetup.exe"}, false},
      {"a longer name", {d + L"MyZinUpdateSetup.exe"}, false},
      {"no setup program", {d + L"readme.txt"}, false},
  };
  for (const Row& row : rows) {
    SetupLauncher launcher(nullptr, L"");
    for (const std::wstring& member : row.members) ForwardExtractedFile(&launcher, member.c_str());
    EXPECT_EQ(launcher.SetupProgramIsSelfCopy(), row.selfCopy) << row.what;
  }
}

}  // namespace
