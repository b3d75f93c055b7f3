// Installers made by `stubkit build`, read through the platform's resource
// functions (the files loaded as data), against the release stub they were
// built on:
//   built_installer_test <release stub> <installer> <its payload>
//                        <installer built with --icon> <that .ico>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "check_record.h"
#include "payload_layout.h"

namespace {

using Bytes = std::vector<uint8_t>;

// main fills these from argv before RUN_ALL_TESTS, in the order of the usage line; each accessor
// below names one slot.
std::string g_paths[5];
const std::string& ReleaseStubPath() { return g_paths[0]; }
const std::string& InstallerPath() { return g_paths[1]; }
const std::string& PayloadPath() { return g_paths[2]; }
const std::string& IconInstallerPath() { return g_paths[3]; }
const std::string& IcoPath() { return g_paths[4]; }

// Reads the whole file in binary mode; a file that cannot be opened gives an empty vector.
Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// "#12" for an integer resource id, the name otherwise.
std::wstring Key(LPCWSTR id) {
  return IS_INTRESOURCE(id) ? L"#" + std::to_wstring(reinterpret_cast<uintptr_t>(id)) : std::wstring(id);
}

// The inverse of Key: "#102" becomes MAKEINTRESOURCEW(102). A name is returned as key.c_str(), so
// the pointer is only good while key lives; All() passes strings from its own vectors, which
// outlive each call.
LPCWSTR FromKey(const std::wstring& key) {
  return key[0] == L'#' ? MAKEINTRESOURCEW(std::stoi(key.substr(1))) : key.c_str();
}

using ResourceKey = std::tuple<std::wstring, std::wstring, WORD>;  // type, name, language

// A PE file loaded as data, and every resource in it as the platform
// enumerates and loads them.
class DataModule {
public:
  // Loaded as a data file and image resource, the file's code does not run but its resources are
  // reachable through the handle; if loading does not succeed, module_ stays null, which the tests
  // check through Get().
  explicit DataModule(const std::string& path) {
    const std::wstring wide(path.begin(), path.end());
    module_ = LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  }
  ~DataModule() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  DataModule(const DataModule&) = delete;
  DataModule& operator=(const DataModule&) = delete;

  HMODULE Get() const { return module_; }

  // Walks the tree one level at a time: it collects every type, then the names of each type, then
  // the languages of each name, and reads each resource with Load. The payload's key, for example,
  // is {L"B", L"#102", 0}.
  std::map<ResourceKey, Bytes> All() const {
    std::map<ResourceKey, Bytes> all;
    std::vector<std::wstring> types;
    // Each callback receives the vector's address as a LONG_PTR and casts it back; return values
    // go unchecked, so a module without resources yields an empty map.
    EnumResourceTypesW(module_, &DataModule::OnType, reinterpret_cast<LONG_PTR>(&types));
    for (const std::wstring& type : types) {
      std::vector<std::wstring> names;
      EnumResourceNamesW(module_, FromKey(type), &DataModule::OnName, reinterpret_cast<LONG_PTR>(&names));
      for (const std::wstring& name : names) {
        std::vector<WORD> languages;
        EnumResourceLanguagesW(module_, FromKey(type), FromKey(name), &DataModule::OnLanguage,
                               reinterpret_cast<LONG_PTR>(&languages));
        for (WORD language : languages) all[{type, name, language}] = Load(FromKey(type), FromKey(name), language);
      }
    }
    return all;
  }

  // The bytes of one resource through FindResourceExW, LoadResource and
  // SizeofResource; empty when it is not there.
  Bytes Load(LPCWSTR type, LPCWSTR name, WORD language) const {
    HRSRC found = FindResourceExW(module_, type, name, language);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    const auto* data = static_cast<const uint8_t*>(LockResource(loaded));
    // LockResource gives only a pointer, so SizeofResource supplies the length.
    return data == nullptr ? Bytes{} : Bytes(data, data + SizeofResource(module_, found));
  }

private:
  // Each callback appends the Key text and returns TRUE so enumeration runs to the end.
  static BOOL CALLBACK OnType(HMODULE, LPWSTR type, LONG_PTR out) {
    reinterpret_cast<std::vector<std::wstring>*>(out)->push_back(Key(type));
    return TRUE;
  }
  static BOOL CALLBACK OnName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) {
    reinterpret_cast<std::vector<std::wstring>*>(out)->push_back(Key(name));
    return TRUE;
  }
  static BOOL CALLBACK OnLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR out) {
    reinterpret_cast<std::vector<WORD>*>(out)->push_back(language);
    return TRUE;
  }

  HMODULE module_ = nullptr;
};

// Where the build puts the payload (102) and its check record (103): type "B", neutral language.
const ResourceKey kPayload{L"B", L"#102", MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL)};
const ResourceKey kCheckRecord{L"B", L"#103", MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL)};
constexpr WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

TEST(BuiltInstaller, ReleaseStubCarriesNoPayload) {
  const DataModule stub(ReleaseStubPath());
  ASSERT_NE(stub.Get(), nullptr);
  // FindResourceW searches by name and type; a null result together with no kPayload key in All()
  // shows the stub carries nothing there.
  EXPECT_EQ(FindResourceW(stub.Get(), MAKEINTRESOURCEW(102), L"B"), nullptr);
  EXPECT_EQ(stub.All().count(kPayload), 0u);
}

TEST(BuiltInstaller, HasEveryResourceOfTheStubUnchangedThePayloadAndItsCheckRecord) {
  const DataModule stub(ReleaseStubPath());
  const DataModule installer(InstallerPath());
  ASSERT_NE(stub.Get(), nullptr);
  ASSERT_NE(installer.Get(), nullptr);
  std::map<ResourceKey, Bytes> expected = stub.All();
  // More than five entries shows the stub's own resources were read, so the comparison below
  // covers real data.
  ASSERT_GT(expected.size(), 5u);
  expected[kPayload] = ReadFileBytes(PayloadPath());
  ASSERT_FALSE(expected[kPayload].empty());
  const Bytes& payload = expected[kPayload];
  Bytes record(kCheckRecordSize);
  // The expected record is made by WriteCheckRecord from the payload's size and its PayloadCrc32,
  // so any change to the payload also makes resource 103 differ.
  WriteCheckRecord(static_cast<uint32_t>(payload.size()), PayloadCrc32(payload.data(), payload.size()), record.data());
  expected[kCheckRecord] = record;
  const std::map<ResourceKey, Bytes> actual = installer.All();
  // Equal counts plus every expected key matching means nothing was added beyond the payload and
  // record, and no stub resource was dropped or altered.
  EXPECT_EQ(actual.size(), expected.size());
  for (const auto& [key, bytes] : expected) {
    const auto found = actual.find(key);
    ASSERT_NE(found, actual.end()) << "missing " << testing::PrintToString(std::get<0>(key)) << "/"
                                   << testing::PrintToString(std::get<1>(key));
    EXPECT_TRUE(found->second == bytes) << testing::PrintToString(std::get<0>(key)) << "/"
                                        << testing::PrintToString(std::get<1>(key));
  }
  // The stub's own lookup: no module handle there, the same call here.
  EXPECT_NE(FindResourceW(installer.Get(), MAKEINTRESOURCEW(102), L"B"), nullptr);
}

TEST(BuiltInstaller, IconGroupAndImagesComeFromTheIconFile) {
  const DataModule installer(IconInstallerPath());
  const DataModule plain(InstallerPath());
  ASSERT_NE(installer.Get(), nullptr);
  const Bytes ico = ReadFileBytes(IcoPath());
  ASSERT_GE(ico.size(), 6u);
  // In the .ico header the image count is the little-endian word at bytes 4 and 5; 16-byte entries
  // follow from byte 6.
  const uint16_t count = static_cast<uint16_t>(ico[4] | ico[5] << 8);

  const Bytes group = installer.Load(RT_GROUP_ICON, MAKEINTRESOURCEW(101), kEnglishUs);
  // A group has a 6-byte header and 14-byte entries, so three images give 6 + 42 = 48 bytes.
  ASSERT_EQ(group.size(), 6u + 14u * count);
  EXPECT_EQ(group[4] | group[5] << 8, count);
  std::map<ResourceKey, Bytes> others = installer.All();
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* entry = &group[6 + 14 * i];
    const uint8_t* icoEntry = &ico[6 + 16 * i];
    EXPECT_EQ(entry[0], icoEntry[0]) << "width of image " << i;
    EXPECT_EQ(entry[1], icoEntry[1]) << "height of image " << i;
    // The last word of a group entry, bytes 12 and 13, is the RT_ICON id; the matching .ico entry
    // holds a 32-bit file offset there instead.
    const uint16_t id = static_cast<uint16_t>(entry[12] | entry[13] << 8);
    EXPECT_EQ(id, i + 1) << "images are numbered from 1";
    // The .ico entry holds the image size at bytes 8 to 11 and its file offset at 12 to 15; the
    // top byte is cast to uint32_t before the 24-bit shift so the shift is not done in int.
    const uint32_t size = icoEntry[8] | icoEntry[9] << 8 | icoEntry[10] << 16 | static_cast<uint32_t>(icoEntry[11]) << 24;
    const uint32_t offset = icoEntry[12] | icoEntry[13] << 8 | icoEntry[14] << 16 | static_cast<uint32_t>(icoEntry[15]) << 24;
    const Bytes image = installer.Load(RT_ICON, MAKEINTRESOURCEW(id), kEnglishUs);
    EXPECT_TRUE(image == Bytes(ico.begin() + offset, ico.begin() + offset + size)) << "image " << i;
    // Removing each matched image, and the group below, leaves others with only the installer's
    // non-icon resources.
    others.erase({Key(RT_ICON), L"#" + std::to_wstring(id), kEnglishUs});
  }
  others.erase({Key(RT_GROUP_ICON), L"#101", kEnglishUs});

  // The platform picks an image from the group and makes an icon of it.
  const int chosen = LookupIconIdFromDirectoryEx(const_cast<BYTE*>(group.data()), TRUE, 16, 16, LR_DEFAULTCOLOR);
  EXPECT_EQ(chosen, 1);
  Bytes small = installer.Load(RT_ICON, MAKEINTRESOURCEW(chosen), kEnglishUs);
  // Building an HICON from the stored bytes shows the platform accepts them as an icon image.
  HICON icon = CreateIconFromResourceEx(small.data(), static_cast<DWORD>(small.size()), TRUE, 0x00030000, 16, 16,
                                        LR_DEFAULTCOLOR);
  EXPECT_NE(icon, nullptr);
  if (icon != nullptr) DestroyIcon(icon);

  // Everything else is what the same build without --icon gives.
  std::map<ResourceKey, Bytes> expected = plain.All();
  // Drops icon images and groups of any id from the plain build, so any old image left in the icon
  // build would make the two maps differ.
  for (auto it = expected.begin(); it != expected.end();) {
    const std::wstring& type = std::get<0>(it->first);
    it = (type == Key(RT_ICON) || type == Key(RT_GROUP_ICON)) ? expected.erase(it) : std::next(it);
  }
  EXPECT_TRUE(others == expected) << "only the icons changed, and no old image is left";
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already removed gtest's own flags, so argc counts only the program name and
  // the five paths.
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: built_installer_test <release stub> <installer> <payload> <icon installer> <.ico>\n");
    return 2;
  }
  for (int i = 0; i < 5; ++i) g_paths[i] = argv[i + 1];
  return RUN_ALL_TESTS();
}
