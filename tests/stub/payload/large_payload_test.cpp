// The real stub under Wine with payloads the in-memory decode cannot hold, with
// damaged payloads and check records, and with a disk that fills up while a
// large payload is decoded.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using harness::NamesWithPrefix;

// What a run may leave in the two base directories.
struct Litter {
  // Names beginning GUM or GUT in the temp and Program Files directories. A snapshot is taken
  // before a run and compared after it to prove the stub removed what it made. Equality compares
  // the vectors in order, so both snapshots must list names in the same order.
  std::vector<std::wstring> temp, programFiles;
  static Litter Now() {
    const std::wstring t = harness::TempDirectory(), p = harness::ProgramFilesDirectory();
    // Within each list the GUM names come before the GUT names.
    std::vector<std::wstring> inTemp = NamesWithPrefix(t, L"GUM"), inProgramFiles = NamesWithPrefix(p, L"GUM");
    for (const std::wstring& name : NamesWithPrefix(t, L"GUT")) inTemp.push_back(name);
    for (const std::wstring& name : NamesWithPrefix(p, L"GUT")) inProgramFiles.push_back(name);
    return {inTemp, inProgramFiles};
  }
  bool operator==(const Litter& other) const { return temp == other.temp && programFiles == other.programFiles; }
};

// Reads the host file named by an environment variable. It returns an empty string when the
// variable is unset or the file cannot be read, and the later find checks then fail.
std::string ReadUnixFile(const char* variable) {
  const char* path = std::getenv(variable);
  if (path == nullptr) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns an empty vector if the file cannot be opened. Only the low 32 bits of the size are used,
// and the result is cut to the bytes actually read.
std::vector<uint8_t> ReadFileBytes(const std::wstring& path) {
  std::vector<uint8_t> bytes;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  bytes.resize(GetFileSize(file, nullptr));
  DWORD got = 0;
  if (!bytes.empty()) ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
  CloseHandle(file);
  bytes.resize(got);
  return bytes;
}

// A failed ASSERT here only returns from this helper; the calling test keeps running.
void WriteFileBytes(const std::wstring& path, const std::vector<uint8_t>& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  ASSERT_EQ(written, bytes.size());
}

// Finds the first occurrence of needle and returns its offset, or npos when it is absent.
size_t Find(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle) {
  auto found = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  return found == haystack.end() ? std::string::npos : static_cast<size_t>(found - haystack.begin());
}

// setupRan is true when the fake setup program left its record file. record holds the key/value
// pairs it wrote.
struct SetupRun {
  uint32_t exitCode;
  bool setupRan;
  std::multimap<std::string, std::string> record;
};

// The old record is deleted first, so a record from an earlier run cannot make setupRan true. When
// crcFile is given, the fake setup program is told which member to checksum.
SetupRun RunWithRecord(const std::wstring& stub, const std::wstring& directory, const std::wstring& crcFile = {}) {
  const std::wstring recordPath = directory + L"\\record.txt";
  DeleteFileW(recordPath.c_str());
  harness::StubLaunch launch;
  launch.program = stub;
  launch.arguments = L"/silent";  // an untagged stub needs arguments to run its setup program
  launch.environment.emplace_back(L"FAKE_SETUP_RECORD", recordPath);
  if (!crcFile.empty()) launch.environment.emplace_back(L"FAKE_SETUP_CRC_FILE", crcFile);
  const harness::StubResult result = harness::RunStub(launch);
  return {result.exitCode, harness::Exists(recordPath), harness::ReadRecord(recordPath)};
}

// big.bin is 600 MiB and second.bin is 450 MiB, 1050 MiB together, more than the in-memory decode
// can hold.
TEST(LargePayload, ArchiveAboveOneGiBRunsItsSetupWithIntactMembers) {
  const std::wstring directory = harness::FreshDirectory(L"large");
  const std::wstring stub = harness::CopyInto(harness::PathFromEnvironment("STUB_LARGE_EXE"), directory, L"stub.exe");
  const Litter before = Litter::Now();

  const SetupRun run = RunWithRecord(stub, directory, L"big.bin");

  EXPECT_EQ(run.exitCode, 0u);
  ASSERT_TRUE(run.setupRan);
  // The test data's own "NAME:BYTES:CRC" lines, computed when it was made.
  const std::string expected = ReadUnixFile("LARGE_EXPECTED");
  const std::string crc = harness::RecordValue(run.record, "crc");
  EXPECT_NE(expected.find("big.bin:629145600:"), std::string::npos);
  // Matching crc followed by a newline checks that the reported CRC is the final field of one of
  // the expected lines.
  EXPECT_NE(expected.find(crc + "\n"), std::string::npos) << "setup program saw " << crc;
  const auto sizes = harness::RecordValues(run.record, "file_size");
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), "second.bin:471859200"), sizes.end());
  EXPECT_TRUE(Litter::Now() == before) << "the work directory, archive and scratch files are removed";
}

TEST(LargePayload, DamagedPayloadsAndCheckRecords) {
  const std::vector<uint8_t> payload = ReadFileBytes(harness::PathFromEnvironment("STUB_PAYLOAD"));
  const std::vector<uint8_t> original = ReadFileBytes(harness::PathFromEnvironment("STUB_EXE"));
  ASSERT_GT(payload.size(), 1000u);
  const size_t at = Find(original, payload);
  ASSERT_NE(at, std::string::npos) << "the payload is stored in the stub as it is";
  // The check record is found by its head: the magic "BCRC", the bytes 1 0 0 0, then the payload
  // length as a little-endian 32-bit value. Its length field therefore sits at record + 8 and its
  // CRC at record + 12.
  std::vector<uint8_t> recordHead = {'B', 'C', 'R', 'C', 1, 0, 0, 0};
  for (int i = 0; i < 4; ++i) recordHead.push_back(static_cast<uint8_t>(payload.size() >> (8 * i)));
  const size_t record = Find(original, recordHead);
  ASSERT_NE(record, std::string::npos) << "the stub carries the payload's check record";

  // The LZMA header is one properties byte, four dictionary bytes starting at +1, and eight size
  // bytes starting at +5, so the data begins at +13. Every damaged case expects exit code
  // 0xFFFFFFFF.
  const struct {
    const char* what;
    const char* stub;  // environment variable of the stub file
    size_t offset;     // byte to change, from the start of the file
    uint8_t xorWith;   // 0: unchanged
    uint32_t exitCode;
  } cases[] = {
      {"intact", "STUB_EXE", 0, 0, 0},
      {"LZMA header: properties byte", "STUB_EXE", at, 0xFF, 0xFFFFFFFFu},
      {"LZMA header: dictionary size", "STUB_EXE", at + 3, 0x01, 0xFFFFFFFFu},
      {"LZMA header: declared size", "STUB_EXE", at + 5, 0x01, 0xFFFFFFFFu},
      {"LZMA data over the stream header", "STUB_EXE", at + 14, 0x20, 0xFFFFFFFFu},
      {"LZMA data in the middle", "STUB_EXE", at + payload.size() / 2, 0x01, 0xFFFFFFFFu},
      {"LZMA data, last byte", "STUB_EXE", at + payload.size() - 1, 0x80, 0xFFFFFFFFu},
      {"check record: magic", "STUB_EXE", record, 0x20, 0xFFFFFFFFu},
      {"check record: length", "STUB_EXE", record + 8, 0x01, 0xFFFFFFFFu},
      {"check record: CRC", "STUB_EXE", record + 12, 0x01, 0xFFFFFFFFu},
      {"stream header built wrong, record matching", "STUB_BAD_STREAM_HEADER_EXE", 0, 0, 0xFFFFFFFFu},
      {"no check record: decoded unchecked, as before", "STUB_NO_CHECK_EXE", 0, 0, 0},
  };
  // All cases rewrite stub.exe in this one directory. The leftover check compares against a single
  // snapshot taken before the first case.
  const std::wstring directory = harness::FreshDirectory(L"damaged");
  const Litter before = Litter::Now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = ReadFileBytes(harness::PathFromEnvironment(c.stub));
    ASSERT_FALSE(bytes.empty());
    // An xorWith of 0 leaves the file exactly as it was built.
    if (c.xorWith != 0) bytes[c.offset] ^= c.xorWith;
    const std::wstring stub = directory + L"\\stub.exe";
    WriteFileBytes(stub, bytes);
    const SetupRun run = RunWithRecord(stub, directory);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.setupRan, c.exitCode == 0) << "the setup program runs only from an intact payload";
    EXPECT_TRUE(Litter::Now() == before) << "nothing is left";
  }
}

TEST(LargePayload, FullDiskDuringEitherStageLeavesNothing) {
  const char* disks = std::getenv("SMALL_DISKS");
  ASSERT_NE(disks, nullptr);
  // The small disks exist only when something has created the "available" marker under
  // SMALL_DISKS; otherwise the test is skipped instead of failing.
  if (!harness::Exists(harness::WinePath(std::string(disks) + "/available"))) {
    GTEST_SKIP() << "no small file systems (mounting tmpfs needs root)";
  }
  const std::wstring directory = harness::FreshDirectory(L"full-disk");
  const std::wstring stub = harness::CopyInto(harness::PathFromEnvironment("STUB_MEDIUM_EXE"), directory, L"stub.exe");
  // The filtered archive (about 150 MiB) does not fit on the first disk; on
  // the second it does, and the archive after it does not.
  for (const char* disk : {"disk64", "disk200"}) {
    SCOPED_TRACE(disk);
    const std::wstring base = harness::WinePath(std::string(disks) + "/" + disk);
    // Points ProgramFilesDir at the small disk while programFiles is alive, for this iteration
    // only, so that disk is where the stub writes.
    harness::ScopedRegistryValue programFiles(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion",
                                              L"ProgramFilesDir", base);
    const Litter before = Litter::Now();
    const SetupRun run = RunWithRecord(stub, directory);
    EXPECT_EQ(run.exitCode, 0xFFFFFFFFu);
    EXPECT_FALSE(run.setupRan);
    // Whichever stage ran out of room, the stub must remove its partial files from the full disk.
    EXPECT_TRUE(harness::ListDirectory(base).empty()) << "nothing is left on the full disk";
    EXPECT_TRUE(Litter::Now() == before);
  }
  // With room enough, the same stub runs.
  const SetupRun run = RunWithRecord(stub, directory, L"medium.bin");
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_NE(ReadUnixFile("LARGE_EXPECTED").find(harness::RecordValue(run.record, "crc") + "\n"), std::string::npos);
}

}  // namespace
