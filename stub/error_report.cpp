/*
 * Shows the stub's error message boxes and returns the code it is given, so callers can pass it on
 * as the exit code. Texts come from the module's own string table through LoadStringEntry.
 * FormatWithInserts fills in the product word and other inserts, and the caption gets the product
 * word too. ReportInstallerError always shows a box, while the other two reports show nothing when
 * their pattern is missing.
 */
#include "error_report.h"

#include <windows.h>

#include <string>

#include "exit_codes.h"
#include "string_ids.h"

namespace {

// Entry `id` of the module's string table: entry id % 16 of block id / 16 + 1,
// each entry a 16-bit length and that many UTF-16 units. Empty when absent.
std::wstring LoadStringEntry(UINT id) {
  // For example, id 35 is block 3, entry 3.
  HRSRC info = FindResourceW(nullptr, MAKEINTRESOURCEW(id / 16 + 1), MAKEINTRESOURCEW(6) /* RT_STRING */);
  if (info == nullptr) return {};
  HGLOBAL loaded = LoadResource(nullptr, info);
  if (loaded == nullptr) return {};
  const auto* units = static_cast<const WCHAR*>(LockResource(loaded));
  const DWORD size = SizeofResource(nullptr, info) / sizeof(WCHAR);
  if (units == nullptr) return {};
  DWORD at = 0;
  for (UINT entry = 0; entry < id % 16; ++entry) {
    if (at >= size) return {};
    // Skipping an entry moves past its length unit plus that many units; absent entries have
    // length 0.
    at += 1 + units[at];
  }
  // An entry that starts past the block or runs beyond its end gives an empty string.
  if (at >= size || at + 1 + units[at] > size) return {};
  return std::wstring(units + at + 1, units[at]);
}

// `pattern` with "%1!s!" (and "%2!s!", "%3!s!") replaced by the inserts,
// through the platform formatter. The description file's check keeps every
// stored text to the inserts its entry is given.
std::wstring FormatWithInserts(const std::wstring& pattern, const std::wstring& first,
                               const std::wstring& second = std::wstring(), const std::wstring& third = std::wstring()) {
  // With FORMAT_MESSAGE_ARGUMENT_ARRAY each insert is a pointer passed as DWORD_PTR; unused
  // inserts point at empty strings.
  DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(first.c_str()), reinterpret_cast<DWORD_PTR>(second.c_str()),
                           reinterpret_cast<DWORD_PTR>(third.c_str())};
  LPWSTR formatted = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
      pattern.c_str(), 0, 0, reinterpret_cast<LPWSTR>(&formatted), 0,
      reinterpret_cast<va_list*>(arguments));
  std::wstring text;
  if (formatted != nullptr) {
    // The length returned excludes the terminator. A failed format leaves formatted null, so the
    // result is empty.
    text.assign(formatted, length);
    LocalFree(formatted);
  }
  return text;
}

// The system's text for an error code, without its trailing line break.
std::wstring SystemErrorText(uint32_t code) {
  LPWSTR formatted = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<LPWSTR>(&formatted), 0, nullptr);
  std::wstring text;
  if (formatted != nullptr) {
    text.assign(formatted, length);
    LocalFree(formatted);
  }
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return text;
}

// Produces decimal digits, for example 1603 gives "1603"; the do-while makes 0 give "0".
std::wstring DecimalText(uint32_t value) {
  std::wstring text;
  do {
    text.insert(text.begin(), static_cast<wchar_t>(L'0' + value % 10));
    value /= 10;
  } while (value != 0);
  return text;
}

void ShowBox(const std::wstring& text, const std::wstring& product) {
  const std::wstring caption = FormatWithInserts(LoadStringEntry(IDS_CAPTION), product);
  MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_OK);
}

}  // namespace

uint32_t ReportInstallerError(uint32_t code) {
  const std::wstring product = LoadStringEntry(IDS_PRODUCT_WORD);
  // Any code other than the unsupported-system one gets the generic unknown-error text.
  ShowBox(code == STUB_E_OS_NOT_SUPPORTED ? FormatWithInserts(LoadStringEntry(IDS_OS_NOT_SUPPORTED), product)
                                          : LoadStringEntry(IDS_UNKNOWN_ERROR),
          product);
  return code;
}

uint32_t ReportDamagedDownload(uint32_t code) {
  const std::wstring pattern = LoadStringEntry(IDS_DOWNLOAD_DAMAGED);
  // Without a pattern no box is shown; the code is still returned.
  if (pattern.empty()) return code;
  const std::wstring product = LoadStringEntry(IDS_PRODUCT_WORD);
  ShowBox(FormatWithInserts(pattern, product), product);
  return code;
}

uint32_t ReportSetupNotStarted(uint32_t systemError) {
  const std::wstring pattern = LoadStringEntry(IDS_SETUP_NOT_STARTED);
  if (pattern.empty()) return systemError;
  const std::wstring product = LoadStringEntry(IDS_PRODUCT_WORD);
  // The code is inserted in decimal as %2 and the system's text for it as %3.
  ShowBox(FormatWithInserts(pattern, product, DecimalText(systemError), SystemErrorText(systemError)), product);
  return systemError;
}
