// The installer that the installed stubkit built, signed and tagged (see
// installed_flow.sh), run under Wine: the setup program runs beside every
// member with the tagged command line, its exit code comes back whole, and
// nothing is left behind.
//
// Environment: INSTALLED_SETUP_EXE (Unix path of the installer), INSTALLED_TAG,
// INSTALLED_MEMBERS ("NAME:BYTES" for each member, ';'-separated, sorted by
// name), STUB_TEST_SCRATCH and STUB_TEST_WINE_LOG for the harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : value;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

// Work directories the stub may leave: GUM/GUT entries in both base directories.
std::vector<std::wstring> WorkDirectories() {
  std::vector<std::wstring> names;
  for (const std::wstring& base : {harness::TempDirectory(), harness::ProgramFilesDirectory()}) {
    for (const wchar_t* prefix : {L"GUM", L"GUT"}) {
      for (const std::wstring& name : harness::NamesWithPrefix(base, prefix)) names.push_back(base + L"\\" + name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(InstalledFlow, BuiltSignedTaggedInstallerRuns) {
  const std::wstring tag = harness::Widen(Environment("INSTALLED_TAG"));
  const std::vector<std::string> members = Split(Environment("INSTALLED_MEMBERS"), ';');
  ASSERT_FALSE(tag.empty());
  ASSERT_FALSE(members.empty());

  struct Row {
    const char* what;
    std::wstring arguments;
    std::wstring expectedAfterSetup;  // what follows the setup program's path
    const wchar_t* exitCode;
  };
  const Row rows[] = {
      {"no arguments: the tag decides", L"", L" /installsource taggedmi /install \"" + tag + L"\"", L"0x2AC0FFEE"},
      {"arguments, then the tag", L"/silent", L" /silent \"" + tag + L"\"", L"0"},
  };
  for (const Row& row : rows) {
    const std::wstring scratch = harness::FreshDirectory(L"installed");
    const std::wstring installer =
        harness::CopyInto(harness::PathFromEnvironment("INSTALLED_SETUP_EXE"), scratch, L"MyAppSetup.exe");
    const std::wstring recordPath = scratch + L"\\record.txt";
    harness::StubLaunch launch;
    launch.program = installer;
    launch.arguments = row.arguments;
    launch.environment = {{L"FAKE_SETUP_RECORD", recordPath}, {L"FAKE_SETUP_EXIT_CODE", row.exitCode}};
    launch.currentDirectory = scratch;

    const std::vector<std::wstring> before = WorkDirectories();
    const harness::StubResult result = harness::RunStub(launch);
    const auto record = harness::ReadRecord(recordPath);

    ASSERT_FALSE(record.empty()) << row.what << ": the setup program did not run";
    EXPECT_EQ(result.exitCode, std::wcstoul(row.exitCode, nullptr, 0)) << row.what;
    EXPECT_TRUE(result.boxes.empty()) << row.what;
    const std::wstring setup = harness::Widen(harness::RecordValue(record, "module"));
    EXPECT_EQ(harness::NameOf(setup), L"Setup.exe") << row.what;
    const std::wstring setupPiece = setup.find(L' ') == std::wstring::npos ? setup : L"\"" + setup + L"\"";
    EXPECT_EQ(harness::Widen(harness::RecordValue(record, "command_line")), setupPiece + row.expectedAfterSetup)
        << row.what;
    std::vector<std::string> beside = harness::RecordValues(record, "file_size");
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, members) << row.what;

    EXPECT_EQ(WorkDirectories(), before) << row.what << ": a work directory was left behind";
    EXPECT_FALSE(harness::Exists(harness::DirectoryOf(setup))) << row.what;
    EXPECT_EQ(harness::ListDirectory(scratch), (std::vector<std::wstring>{L"MyAppSetup.exe", L"record.txt"}))
        << row.what;
  }
}

}  // namespace
