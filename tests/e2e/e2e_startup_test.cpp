// Start-up of the real stub.exe under Wine: the version refusal, a failing run.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using harness::NamesWithPrefix;

// Caption the version refusal's box must carry, checked against the box the run showed.
const std::wstring kCaption = L"Zin Installer";

// What a run may leave in the two base directories.
struct Litter {
  // Entries whose names begin with GUM or GUT, kept apart by base directory and prefix, so a
  // failing comparison shows which kind of entry a run left or removed.
  std::vector<std::wstring> tempWork, tempArchives, programFilesWork, programFilesArchives;
  // Taken before and after a run; equal snapshots mean the run left no GUM or GUT entry in TEMP or
  // Program Files, and removed none.
  static Litter Now() {
    const std::wstring temp = harness::TempDirectory();
    const std::wstring programFiles = harness::ProgramFilesDirectory();
    return {NamesWithPrefix(temp, L"GUM"), NamesWithPrefix(temp, L"GUT"), NamesWithPrefix(programFiles, L"GUM"),
            NamesWithPrefix(programFiles, L"GUT")};
  }
  bool operator==(const Litter& other) const {
    return tempWork == other.tempWork && tempArchives == other.tempArchives &&
           programFilesWork == other.programFilesWork && programFilesArchives == other.programFilesArchives;
  }
};

TEST(Startup, SystemOlderThan2000ServicePack4) {
  // Wine reports Windows NT 4.0 to programs of this name only.
  const std::wstring directory = harness::FreshDirectory(L"nt40");
  // The stub gets a name of its own because the Wine AppDefaults key below matches the
  // executable's file name, so only this copy is told it runs on NT 4.0.
  const std::wstring stub = harness::CopyInto(harness::PathFromEnvironment("STUB_EXE"), directory, L"stub_nt40.exe");
  // Held for the whole test so the value is in place while the stub runs.
  harness::ScopedRegistryValue version(HKEY_CURRENT_USER, L"Software\\Wine\\AppDefaults\\stub_nt40.exe", L"Version",
                                       L"nt40");
  const Litter before = Litter::Now();

  const harness::StubResult result = harness::RunStub({stub});

  // The refusal's exit code, compared as a whole unsigned 32-bit value.
  EXPECT_EQ(result.exitCode, 0x80040703u);
  ASSERT_EQ(result.boxes.size(), 1u);
  EXPECT_EQ(result.boxes[0].text,
            L"Installation failed. Zin Installer requires Windows 2000 Service Pack 4 or better.");
  EXPECT_EQ(result.boxes[0].caption, kCaption);
  EXPECT_TRUE(Litter::Now() == before) << "nothing is created";
  // The refusal also writes nothing beside the stub in its own directory.
  EXPECT_EQ(harness::ListDirectory(directory), std::vector<std::wstring>{L"stub_nt40.exe"});
}

TEST(Startup, FailingRunReturnsMinusOneWithoutABox) {
  const std::wstring directory = harness::FreshDirectory(L"broken");
  const std::wstring stub =
      harness::CopyInto(harness::PathFromEnvironment("STUB_BROKEN_PAYLOAD_EXE"), directory, L"stub.exe");
  const Litter before = Litter::Now();
  // Both runs must fail the same way; the snapshot is compared after each run, so anything the
  // first run leaves also fails the check after the second.
  for (const std::wstring arguments : {L"", L"/silent"}) {
    const harness::StubResult result = harness::RunStub({stub, arguments});
    // The exit code -1, seen as an unsigned 32-bit value.
    EXPECT_EQ(result.exitCode, 0xFFFFFFFFu);
    EXPECT_TRUE(result.boxes.empty());
    EXPECT_TRUE(Litter::Now() == before) << "the work directory and archive file are removed again";
  }
}

TEST(Startup, ReleaseStubWithoutPayloadReturnsMinusOneAndLeavesNothing) {
  const std::wstring directory = harness::FreshDirectory(L"release");
  const std::wstring stub = harness::CopyInto(harness::PathFromEnvironment("STUB_RELEASE_EXE"), directory, L"stub.exe");
  const Litter before = Litter::Now();
  for (const std::wstring arguments : {L"", L"/silent"}) {
    const harness::StubResult result = harness::RunStub({stub, arguments});
    EXPECT_EQ(result.exitCode, 0xFFFFFFFFu);
    EXPECT_TRUE(result.boxes.empty());
    EXPECT_TRUE(Litter::Now() == before) << "the work directory and archive file are removed again";
    EXPECT_EQ(harness::ListDirectory(directory), std::vector<std::wstring>{L"stub.exe"});
  }
}

TEST(Startup, Windows2000ServicePack4Passes) {
  const std::wstring directory = harness::FreshDirectory(L"win2k");
  const std::wstring stub =
      harness::CopyInto(harness::PathFromEnvironment("STUB_BROKEN_PAYLOAD_EXE"), directory, L"stub_win2k.exe");
  harness::ScopedRegistryValue version(HKEY_CURRENT_USER, L"Software\\Wine\\AppDefaults\\stub_win2k.exe",
                                       L"Version", L"win2k");
  const harness::StubResult result = harness::RunStub({stub});
  // The same broken payload as the failing-run test: getting its -1 rather than the refusal code
  // shows that win2k passes the version check.
  EXPECT_EQ(result.exitCode, 0xFFFFFFFFu) << "the run went on past the version check";
  EXPECT_TRUE(result.boxes.empty());
}

}  // namespace
