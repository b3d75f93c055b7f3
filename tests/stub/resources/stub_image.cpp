/*
 * Keeps the stub's path, set from main, and opens that file as a data-only module whose resources
 * the tests read through the platform's resource functions. SetStubPath must run before any
 * StubImage is built, because the constructor reads the path then. Bytes copies one resource found
 * by exact type, name and language. Types, Names and Languages enumerate the directory: each
 * passes a vector's address through the callback's LONG_PTR to a collector, which appends every
 * item and keeps the enumeration going.
 */
#include "stub_image.h"

namespace {

// A function-local static is built on first use, so the path exists whichever file asks for it
// first.
std::wstring& PathStorage() {
  static std::wstring path;
  return path;
}

BOOL CALLBACK CollectType(HMODULE, LPWSTR type, LONG_PTR out) {
  reinterpret_cast<std::vector<std::wstring>*>(out)->push_back(ResourceKey(type));
  // Returning TRUE continues the enumeration through the last item.
  return TRUE;
}

BOOL CALLBACK CollectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) {
  reinterpret_cast<std::vector<std::wstring>*>(out)->push_back(ResourceKey(name));
  return TRUE;
}

BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR out) {
  reinterpret_cast<std::vector<WORD>*>(out)->push_back(language);
  return TRUE;
}

}  // namespace

void SetStubPath(const char* path) { PathStorage() = ToWinePath(path); }

const std::wstring& StubPath() { return PathStorage(); }

std::wstring ToWinePath(const std::string& path) {
  std::wstring converted;
  // Only a path starting with '/' is converted, so "/a/b" becomes "Z:\a\b". Each byte is widened
  // on its own, so multi-byte UTF-8 text is not decoded.
  const bool unixPath = !path.empty() && path[0] == '/';
  if (unixPath) converted = L"Z:";
  for (const char c : path) {
    converted.push_back(unixPath && c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
  }
  return converted;
}

std::wstring ResourceKey(LPCWSTR typeOrName) {
  if (IS_INTRESOURCE(typeOrName)) {
    // A numeric id such as 3 gives "#3".
    return L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(typeOrName));
  }
  return typeOrName;
}

StubImage::StubImage()
    : module_(LoadLibraryExW(StubPath().c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}

StubImage::~StubImage() {
  if (module_ != nullptr) FreeLibrary(module_);
}

std::vector<std::uint8_t> StubImage::Bytes(LPCWSTR type, LPCWSTR name, WORD language) const {
  HRSRC found = FindResourceExW(module_, type, name, language);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(module_, found);
  const auto* data = static_cast<const std::uint8_t*>(LockResource(loaded));
  const DWORD size = SizeofResource(module_, found);
  // The bytes are copied out while the module is still loaded, since LockResource points into the
  // mapped image that the destructor frees.
  if (data == nullptr) return {};
  return std::vector<std::uint8_t>(data, data + size);
}

std::vector<std::wstring> StubImage::Types() const {
  std::vector<std::wstring> types;
  // The return value is not checked; when the enumeration finds nothing or fails, the vector stays
  // empty.
  EnumResourceTypesW(module_, CollectType, reinterpret_cast<LONG_PTR>(&types));
  return types;
}

std::vector<std::wstring> StubImage::Names(LPCWSTR type) const {
  std::vector<std::wstring> names;
  EnumResourceNamesW(module_, type, CollectName, reinterpret_cast<LONG_PTR>(&names));
  return names;
}

std::vector<WORD> StubImage::Languages(LPCWSTR type, LPCWSTR name) const {
  std::vector<WORD> languages;
  EnumResourceLanguagesW(module_, type, name, CollectLanguage, reinterpret_cast<LONG_PTR>(&languages));
  return languages;
}
