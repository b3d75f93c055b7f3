// The payload in the built stub.exe, read through the platform's resource
// functions, and (with --reference) the reference payload's contents.
//   embedded_payload_test <payload file> <stub.exe> [--reference]
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "payload_reader.h"

namespace {

// Filled in by main from the first two command-line arguments and an optional fourth before any
// test runs.
std::string g_payloadPath;
std::string g_stubPath;
bool g_reference = false;

// Returns the whole file as bytes; when the file cannot be opened it records a non-fatal failure
// and returns an empty vector, so callers that need content must check for that themselves.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Owns a module loaded only as a data file and image resource, so the stub's resources can be read
// without running its code. Copying is deleted so FreeLibrary runs once, and a failed load leaves
// a null handle that get() reports and the destructor skips.
class Module {
 public:
  explicit Module(const std::string& path)
      : handle_(LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~Module() {
    if (handle_ != nullptr) FreeLibrary(handle_);
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  HMODULE get() const { return handle_; }

 private:
  HMODULE handle_;
};

// Compares the resource's bytes with the payload file byte for byte; the first assertion stops
// early when the payload file could not be read.
TEST(EmbeddedPayload, ResourceB102NeutralHoldsThePayloadFile) {
  const std::vector<uint8_t> file = ReadFile(g_payloadPath);
  ASSERT_FALSE(file.empty());
  Module stub(g_stubPath);
  ASSERT_NE(stub.get(), nullptr) << "cannot load " << g_stubPath << " as data: " << GetLastError();

  // Looks up type "B", integer id 102, in the neutral language only; a copy stored under another
  // language would not be found here.
  HRSRC found = FindResourceExW(stub.get(), L"B", MAKEINTRESOURCEW(102), MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
  ASSERT_NE(found, nullptr) << "no resource B/102 in language neutral";
  HGLOBAL loaded = LoadResource(stub.get(), found);
  ASSERT_NE(loaded, nullptr);
  // LockResource points into the loaded image and stays valid while stub is alive; the length
  // comes from SizeofResource.
  const auto* bytes = static_cast<const uint8_t*>(LockResource(loaded));
  const DWORD size = SizeofResource(stub.get(), found);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + size), file);
}

// Runs only with --reference. The 13 added to the LZMA input used is the LZMA-alone header
// (properties byte, 4-byte dictionary size, 8-byte size), so that check means no bytes trail the
// compressed data.
TEST(ReferencePayload, NineteenMembersTwelveDistinctSetupProgramFirst) {
  if (!g_reference) GTEST_SKIP() << "the stub embeds a payload given with STUB_PAYLOAD";
  DecodedPayload d;
  ASSERT_EQ(DecodePayload922(ReadFile(g_payloadPath), d), "");
  EXPECT_EQ(d.properties, 0x5D);
  EXPECT_EQ(d.declaredSize, d.filtered.size());
  EXPECT_EQ(d.lzmaInputUsed + 13, ReadFile(g_payloadPath).size());
  EXPECT_EQ(CheckStreamsUsedUp922(d), "");
  // 10240 bytes is one tar record of twenty 512-byte blocks, so the archive ends on a record
  // boundary.
  EXPECT_EQ(d.archive.size() % 10240, 0u);

  std::vector<TarHeader> headers;
  size_t end = 0;
  ASSERT_EQ(WalkTar(d.archive, headers, end), "");
  ASSERT_EQ(headers.size(), 19u);
  EXPECT_EQ(headers[0].name, "ZinUpdate.exe");

  // 19 headers but 12 names: emplace fails on a name already seen, and that repeat must then carry
  // the same bytes as the first.
  std::map<std::string, std::vector<uint8_t>> contentByName;
  for (const TarHeader& h : headers) {
    EXPECT_EQ(h.typeflag, '0') << h.name;
    EXPECT_EQ(h.magic, std::string("ustar\0" "00", 8)) << h.name;
    EXPECT_LE(h.name.size(), 31u) << h.name;
    const std::vector<uint8_t> content(d.archive.begin() + static_cast<std::ptrdiff_t>(h.dataOffset),
                                       d.archive.begin() + static_cast<std::ptrdiff_t>(h.dataOffset + h.size));
    auto inserted = contentByName.emplace(h.name, content);
    if (!inserted.second) {
      EXPECT_EQ(inserted.first->second, content) << h.name << " repeats with other content";
    }
  }
  EXPECT_EQ(contentByName.size(), 12u);
}

}  // namespace

// InitGoogleTest removes gtest's own flags from argv first, so the positional arguments are
// counted afterwards; exit code 2 marks a usage error.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: embedded_payload_test <payload file> <stub.exe> [--reference]\n");
    return 2;
  }
  g_payloadPath = argv[1];
  g_stubPath = argv[2];
  g_reference = argc > 3 && std::string(argv[3]) == "--reference";
  return RUN_ALL_TESTS();
}
