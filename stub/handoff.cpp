// The last step of a run: compose the setup program's command line, start it,
// wait for it and keep its exit code.
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "ansi_text.h"
#include "command_line.h"
#include "exit_codes.h"
#include "setup_launcher.h"
#include "tag/read_tag.h"
#include "unique_handle.h"

namespace {

// Path of `module`'s file, or false when the call fails or the path is cut.
bool ModulePath(HMODULE module, wchar_t (&path)[MAX_PATH]) {
  ZeroMemory(path, sizeof(path));
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  return length != 0 && length < MAX_PATH;
}

// Starts the command line's first token with the stub's own start-up
// information (shown normally, no busy cursor), its environment and current
// directory, and waits for it without a time limit. On a failed start the
// system error code goes into `exitCode`. `exitCode` may be null (the program
// is then only waited for): the helper keeps the shape of the established
// hand-off although HandOff always passes a slot.
bool RunAndWait(const std::wstring& commandLine, uint32_t* exitCode) {
  // CreateProcessW may write into the command line it is given.
  std::vector<wchar_t> writable(commandLine.begin(), commandLine.end());
  writable.push_back(L'\0');

  STARTUPINFOW startup = {};
  GetStartupInfoW(&startup);
  startup.dwFlags |= STARTF_USESHOWWINDOW | STARTF_FORCEOFFFEEDBACK;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION process = {};

  if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, nullptr,
                      nullptr, &startup, &process)) {
    if (exitCode != nullptr) *exitCode = GetLastError();
    return false;
  }
  UniqueHandle processHandle(process.hProcess);
  UniqueHandle threadHandle(process.hThread);
  WaitForSingleObject(processHandle.Get(), INFINITE);
  if (exitCode == nullptr) return true;
  DWORD code = 0;
  const bool read = GetExitCodeProcess(processHandle.Get(), &code) != 0;
  if (read) *exitCode = code;
  return read;
}

}  // namespace

RunFailure SetupLauncher::HandOff() {
  exitCode = STUB_E_RUN_FAILED;
  if (setupProgramPath.empty()) return RunFailure::kNoSetupProgram;

  // The tag is read whatever the arguments say, from the file opened at the
  // start of the run; with the self-copy made, nothing else needs that file.
  TagText tag(ReadTagFromOpenFile(startedFile.Get()));
  startedFile.Reset();
  const std::wstring widenedTag = WidenAnsiText(tag.get());

  wchar_t path[MAX_PATH];
  const bool ownPathAvailable = ModulePath(nullptr, path);
  std::wstring commandLine;
  if (!ComposeSetupCommandLine(QuoteSetupPath(setupProgramPath), arguments, ownPathAvailable ? path : nullptr,
                               tag ? widenedTag.c_str() : nullptr, commandLine)) {
    return RunFailure::kUntagged;
  }
  // Started anyway, a line that does not fit would be refused, or cut so that
  // the setup program gets other arguments than were composed.
  if (!CommandLineFits(commandLine)) return RunFailure::kCommandLineTooLong;
  // A failed start puts its system error code into exitCode; a failure to read
  // the exit code of a program that ran leaves STUB_E_RUN_FAILED, as before.
  if (!RunAndWait(commandLine, &exitCode) && exitCode != STUB_E_RUN_FAILED) return RunFailure::kSetupNotStarted;
  return RunFailure::kNone;
}
