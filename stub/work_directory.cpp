// Where a run stages its files: the base directory, the unique work directory
// inside it, and the stub's copy of itself.
#include <shlobj.h>
#include <shlwapi.h>

#include <vector>

#include "self_copy_name.h"
#include "setup_launcher.h"
#include "staging_security.h"
#include "temp_name.h"

namespace {

constexpr DWORD kCopyChunkSize = 0x40000;

// Text of a zero-filled MAX_PATH buffer up to its first NUL.
std::wstring TextOf(const wchar_t (&buffer)[MAX_PATH]) { return std::wstring(buffer); }

// Copies all of `source`, from its first byte, to `target`. False at the
// first read or write that fails or moves less than asked.
bool CopyWholeFile(HANDLE source, HANDLE target) {
  LARGE_INTEGER start = {};
  if (!SetFilePointerEx(source, start, nullptr, FILE_BEGIN)) return false;
  std::vector<BYTE> buffer(kCopyChunkSize);
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(source, buffer.data(), kCopyChunkSize, &read, nullptr)) return false;
    if (read == 0) return true;
    DWORD written = 0;
    if (!WriteFile(target, buffer.data(), read, &written, nullptr) || written != read) return false;
  }
}

}  // namespace

bool SetupLauncher::MakeWorkDirectoryInProgramFiles() {
  if (!IsUserAnAdmin()) return false;
  wchar_t programFiles[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, programFiles))) {
    return false;
  }
  const std::wstring base = TextOf(programFiles);
  if (!MakeUniqueDirectory(base)) return false;
  baseDirectory = base;
  return true;
}

bool SetupLauncher::MakeWorkDirectoryInTemp() {
  wchar_t temp[MAX_PATH] = {};
  const DWORD length = GetTempPathW(MAX_PATH, temp);
  if (length == 0 || length >= MAX_PATH) return false;
  const std::wstring base = TextOf(temp);
  if (!MakeUniqueDirectory(base)) return false;
  baseDirectory = base;
  return true;
}

bool SetupLauncher::MakeUniqueDirectory(const std::wstring& base) {
  if (!CreateDirectoryW(base.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  // An elevated run may land in the user's %TEMP%, where any process of the
  // user could replace a member before the elevated start: its work
  // directory lets in administrators and SYSTEM only.
  const bool adminOnly = IsUserAnAdmin() != FALSE;
  StagingSecurity security(adminOnly);
  if (!security.Valid()) return false;
  wchar_t unique[MAX_PATH] = {};
  if (!MakeTempName(base, L"GUM", unique)) return false;
  // GetTempFileNameW reserved the name with an empty file; the directory takes
  // its place.
  DeleteFileW(unique);
  if (!CreateDirectoryW(unique, security.Attributes())) return false;
  workDirectory = TextOf(unique);
  stagedForAdministrators = adminOnly;
  return true;
}

HANDLE SetupLauncher::CreateStagedFile(const wchar_t* name, DWORD flagsAndAttributes) {
  if (!stagedForAdministrators) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, flagsAndAttributes, nullptr);
  }
  // The placeholder has the base directory's security; a file created anew
  // gets ours. Should anything take the name in between, CREATE_NEW fails.
  StagingSecurity security(true);
  if (!security.Valid()) return INVALID_HANDLE_VALUE;
  DeleteFileW(name);
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, security.Attributes(), CREATE_NEW, flagsAndAttributes,
                     nullptr);
}

bool SetupLauncher::OpenStartedFile() {
  startedFile.Reset();
  wchar_t self[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(moduleHandle, self, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  // Without FILE_SHARE_WRITE and FILE_SHARE_DELETE nobody can change, rename
  // or delete the file while this handle is open, so the self-copy and the tag
  // both come from the file that was started.
  startedFile = UniqueHandle(
      CreateFileW(self, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return static_cast<bool>(startedFile);
}

bool SetupLauncher::CopySelfIntoWorkDirectory() {
  if (!startedFile) return false;
  wchar_t target[MAX_PATH] = {};
  if (workDirectory.size() >= MAX_PATH) return false;
  workDirectory.copy(target, workDirectory.size());
  if (!PathAppendW(target, kSelfCopyName)) return false;

  UniqueHandle copy(CreateFileW(target, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!copy) return false;
  // Recorded the moment it exists, so a copy that fails partway is removed too.
  filesToDelete.push_back(TextOf(target));
  return CopyWholeFile(startedFile.Get(), copy.Get());
}
