// An installer built with the publisher's description file, under Wine: its
// version block through the version API, its message texts in the user's
// language, and the two opt-in boxes; and the same failures in an installer
// without those texts, which show nothing. ctest runs these tests twice: as
// an English user, and with STUB_TEST_GERMAN=1 under a German locale.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

bool German() {
  const char* german = std::getenv("STUB_TEST_GERMAN");
  return german != nullptr && german[0] == '1';
}

// The text a German or an English user sees.
std::wstring Localized(const std::wstring& english, const std::wstring& german) { return German() ? german : english; }

// Runs a copy of the installer named by `variable` in a fresh directory and
// checks that it leaves nothing behind.
harness::StubResult RunCopy(const char* variable, const std::wstring& test, const std::wstring& arguments = L"") {
  const std::wstring directory = harness::FreshDirectory(test);
  harness::StubLaunch launch{harness::CopyInto(harness::PathFromEnvironment(variable), directory, L"Setup.exe"),
                             arguments};
  const auto temp = harness::NamesWithPrefix(harness::TempDirectory(), L"GUM");
  const auto programFiles = harness::NamesWithPrefix(harness::ProgramFilesDirectory(), L"GUM");
  harness::StubResult result = harness::RunStub(launch);
  EXPECT_EQ(harness::NamesWithPrefix(harness::TempDirectory(), L"GUM"), temp) << harness::Utf8(test);
  EXPECT_EQ(harness::NamesWithPrefix(harness::ProgramFilesDirectory(), L"GUM"), programFiles) << harness::Utf8(test);
  return result;
}

// The value at `path` in the file's version information, as text.
std::wstring VersionValue(const std::vector<BYTE>& info, const std::wstring& path) {
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), path.c_str(), &value, &length) || value == nullptr || length == 0) return L"<none>";
  return std::wstring(static_cast<const wchar_t*>(value));
}

TEST(PublisherInstaller, VersionBlockThroughTheVersionApi) {
  const std::wstring file = harness::PathFromEnvironment("STUB_PUBLISHER_EXE");
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  ASSERT_NE(size, 0u);
  std::vector<BYTE> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00020004u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00020004u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00000000u);
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(fixed->dwFileFlags, 0u);

  WORD* translations = nullptr;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                             &length));
  ASSERT_EQ(length, 8u);
  EXPECT_EQ(std::vector<WORD>(translations, translations + 4), (std::vector<WORD>{0x0409, 1200, 0x0407, 1200}));

  const std::vector<std::pair<std::wstring, std::wstring>> english = {
      {L"CompanyName", L"Example Labs"},
      {L"FileDescription", L"Example Notes"},
      {L"FileVersion", L"2.4.1.0"},
      {L"InternalName", L"stub_publisher"},
      {L"LegalCopyright", L"Copyright 2026 Example Labs"},
      {L"OriginalFilename", L"stub_publisher.exe"},
      {L"ProductName", L"Example Notes"},
      {L"ProductVersion", L"2.4.0.0"},
      {L"Comments", L"Built for the stub's own tests"},
      {L"LegalTrademarks", L"<none>"},
  };
  for (const auto& [key, value] : english) {
    EXPECT_EQ(VersionValue(info, L"\\StringFileInfo\\040904b0\\" + key), value) << harness::Utf8(key);
    const std::wstring german = key == L"FileDescription" ? L"Example Notes Installationsprogramm" : value;
    EXPECT_EQ(VersionValue(info, L"\\StringFileInfo\\040704b0\\" + key), german) << harness::Utf8(key);
  }
}

TEST(PublisherInstaller, UntaggedBoxInTheUsersLanguage) {
  const harness::StubResult result = RunCopy("STUB_PUBLISHER_EXE", L"untagged");
  EXPECT_EQ(result.exitCode, 0x80040750u);
  ASSERT_EQ(result.boxes.size(), 1u);
  EXPECT_EQ(result.boxes[0].caption, Localized(L"Example Notes Setup", L"Example Notes Installation"));
  EXPECT_EQ(result.boxes[0].text, Localized(L"Setup cannot run without its download tag.",
                                            L"Die Installation kann ohne ihre Download-Kennung nicht laufen."));
}

TEST(PublisherInstaller, DamagedDownloadShowsItsBoxAndKeepsTheExitCode) {
  for (const std::wstring arguments : {L"", L"/silent"}) {
    const harness::StubResult result = RunCopy("STUB_PUBLISHER_DAMAGED_EXE", L"damaged", arguments);
    EXPECT_EQ(result.exitCode, 0xFFFFFFFFu);
    ASSERT_EQ(result.boxes.size(), 1u);
    EXPECT_EQ(result.boxes[0].caption, Localized(L"Example Notes Setup", L"Example Notes Installation"));
    EXPECT_EQ(result.boxes[0].text,
              Localized(L"The download of Example Notes is damaged. Please download it again.",
                        L"Der Download von Example Notes ist besch\u00e4digt. Bitte laden Sie ihn erneut."));
  }
}

TEST(PublisherInstaller, SetupThatCannotStartShowsItsBoxAndKeepsTheErrorCode) {
  // Not translated: a German user gets the English text under the German caption.
  const harness::StubResult result = RunCopy("STUB_PUBLISHER_BAD_SETUP_EXE", L"bad setup", L"/x");
  EXPECT_EQ(result.exitCode, static_cast<uint32_t>(ERROR_BAD_EXE_FORMAT));
  ASSERT_EQ(result.boxes.size(), 1u);
  EXPECT_EQ(result.boxes[0].caption, Localized(L"Example Notes Setup", L"Example Notes Installation"));
  const std::wstring& text = result.boxes[0].text;
  const std::wstring start = L"Example Notes Setup could not start the installer (error 193: ";
  EXPECT_EQ(text.substr(0, start.size()), start) << harness::Utf8(text);
  EXPECT_GT(text.size(), start.size() + 3) << "the system's text for the error follows";
  EXPECT_EQ(text.substr(text.size() - 2), L").");
}

TEST(PublisherInstaller, WithoutTheTextsTheSameFailuresShowNothing) {
  // The reference installer carries no opt-in texts: a damaged download ends
  // with -1 and no box, as every stub did before. (A setup program that
  // cannot start: HandOff.SetupProgramThatCannotStartGivesTheSystemErrorCode.)
  for (const std::wstring arguments : {L"", L"/silent"}) {
    const harness::StubResult result = RunCopy("STUB_REFERENCE_DAMAGED_EXE", L"damaged plain", arguments);
    EXPECT_EQ(result.exitCode, 0xFFFFFFFFu);
    EXPECT_TRUE(result.boxes.empty());
  }
}

}  // namespace
