/*
 * Runs the stub process in a fixed order. DLL loading is first narrowed to the system directory
 * where the system allows it; then COM is initialised apartment-threaded; the Windows version is
 * checked; and only then does one SetupLauncher get the argument text. A failure before the
 * launcher shows a message box, and its code becomes the exit code.
 */
#include "entry.h"

#include <objbase.h>

#include "command_line.h"
#include "error_report.h"
#include "exit_codes.h"
#include "setup_launcher.h"

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
// Defined for headers that lack it; the system takes it as the flag value.
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

namespace {

// SetDefaultDllDirectories is missing before Windows 8 without KB2533623, so
// it is looked up rather than imported; without it the default order stays.
void RestrictDllSearchToSystemDirectory() {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return;
  FARPROC proc = GetProcAddress(kernel32, "SetDefaultDllDirectories");
  if (proc == nullptr) return;
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  // The cast goes through void* instead of directly between unrelated function pointer types.
  auto setDefaultDllDirectories = reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void*>(proc));
  setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace

bool IsWindowsVersionSupported() {
  OSVERSIONINFOEXW wanted = {};
  wanted.dwOSVersionInfoSize = sizeof(wanted);
  wanted.dwMajorVersion = 5;
  wanted.dwMinorVersion = 0;
  // The three fields are compared in order, so 5.0 needs SP4 while 5.1 with no service pack
  // already passes.
  wanted.wServicePackMajor = 4;
  DWORDLONG conditions = 0;
  conditions = VerSetConditionMask(conditions, VER_MAJORVERSION, VER_GREATER_EQUAL);
  conditions = VerSetConditionMask(conditions, VER_MINORVERSION, VER_GREATER_EQUAL);
  conditions = VerSetConditionMask(conditions, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, conditions) != 0;
}

uint32_t RunStubProcess(HINSTANCE instance, const wchar_t* commandLine) {
  // Done before COM initialisation, which can load DLLs.
  RestrictDllSearchToSystemDirectory();

  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  uint32_t result;
  if (FAILED(com)) {
    result = ReportInstallerError(static_cast<uint32_t>(com));
  } else if (!IsWindowsVersionSupported()) {
    result = ReportInstallerError(STUB_E_OS_NOT_SUPPORTED);
  } else {
    SetupLauncher launcher(instance, ArgumentText(commandLine));
    result = launcher.Run();
  }
  // S_FALSE (already initialised) still needs a balancing CoUninitialize; failure codes need none.
  if (com == S_OK || com == S_FALSE) CoUninitialize();
  return result;
}
