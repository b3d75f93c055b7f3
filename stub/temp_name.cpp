/*
 * Reads the clock before calling GetTempFileNameW, so IsNewEmptyFile can compare the file's
 * creation time with that moment minus the tolerance.
 */
#include "temp_name.h"

namespace {

// Two seconds in file-time units (100 ns).
constexpr ULONGLONG kCreationTolerance = 2ull * 10 * 1000 * 1000;

// Joins the two 32-bit halves into one count of 100 ns units, so times compare as plain integers.
ULONGLONG Ticks(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool IsNewEmptyFile(const wchar_t* path, ULONGLONG notBefore) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return false;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  if (data.nFileSizeHigh != 0 || data.nFileSizeLow != 0) return false;
  return Ticks(data.ftCreationTime) >= notBefore;
}

}  // namespace

bool MakeTempName(const std::wstring& directory, const wchar_t* prefix, wchar_t (&name)[MAX_PATH]) {
  FILETIME before = {};
  GetSystemTimeAsFileTime(&before);
  ZeroMemory(name, sizeof(name));
  // Cleared first, so any last error seen after a success was set by this call.
  SetLastError(ERROR_SUCCESS);
  if (GetTempFileNameW(directory.c_str(), prefix, 0, name) == 0) return false;
  if (GetLastError() == ERROR_SUCCESS) return true;
  const ULONGLONG start = Ticks(before);
  // Clamped at zero so the subtraction cannot wrap when the clock reads under two seconds.
  return IsNewEmptyFile(name, start > kCreationTolerance ? start - kCreationTolerance : 0);
}
