// SetupLauncher: owns one run of the stub, from an empty slate to the setup
// program's exit code, and everything the run leaves on disk.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "file_list.h"
#include "run_failure.h"
#include "unique_handle.h"

class SetupLauncher {
public:
  // Needs the stub's module handle and its argument text (may be empty).
  // Touches nothing on disk.
  SetupLauncher(HINSTANCE moduleHandle, std::wstring arguments);

  // Deletes every file in filesToDelete, then removes the work directory,
  // unless exitCode is SETUP_EXIT_KEEP_FILES: then the launcher deletes
  // nothing, and the archive file and the work directory with the self-copy
  // (and whatever the setup program left there) stay. The members are gone
  // either way: the reader deleted them at the end of Run, and with them the
  // self-copy when a member had its name.
  ~SetupLauncher();

  SetupLauncher(const SetupLauncher&) = delete;
  SetupLauncher& operator=(const SetupLauncher&) = delete;

  // One run: the started file opened, work directory, archive file,
  // extraction, self-copy, hand-off. Returns the setup program's exit code, a
  // system error code of a failed start, STUB_E_UNTAGGED, or
  // STUB_E_RUN_FAILED (also when the setup program would be the self-copy);
  // Failure() then says which step failed. Call once.
  uint32_t Run();

  // Records `path` for deletion and takes it as the setup program when it is
  // the first member whose lower-cased file name is longer than ".exe" and
  // ends in ".exe".
  void HandleExtractedFile(const std::wstring& path);

  // True when the chosen setup program's lower-cased file name is the
  // self-copy's: the self-copy would replace it, and the stub would start
  // itself instead.
  bool SetupProgramIsSelfCopy() const;

  // Opens the file of moduleHandle (the started file) for reading, sharing
  // read access only, so that nobody can write, rename or delete it while
  // the self-copy and the tag are read from this handle. False, with nothing
  // held, when its path is unavailable (does not fit in MAX_PATH) or it cannot
  // be opened. Run goes on through the extraction and then fails at the
  // self-copy, which needs this handle (kSelfCopyFailed, STUB_E_RUN_FAILED):
  // the setup program is never started, and what was staged is removed.
  bool OpenStartedFile();

  // --- work directory and staged files ---

  // Administrator attempt: a unique "GUM" directory directly inside the
  // Program Files folder. On success sets workDirectory and baseDirectory.
  // False (nothing stored) when not an administrator or anything fails.
  bool MakeWorkDirectoryInProgramFiles();

  // The same inside the user's temporary directory. False when the temporary
  // path does not fit in MAX_PATH or no directory can be made there.
  bool MakeWorkDirectoryInTemp();

  // Creates `base` when missing (one level, never removed later), then a
  // unique "GUM" directory in it: for an elevated process (IsUserAnAdmin)
  // with the administrators-only security of StagingSecurity, otherwise
  // with default security. On success sets workDirectory only. May leave the
  // base directory, and a placeholder file whose deletion failed. Never
  // deletes or reuses a name that it did not just create (MakeTempName).
  bool MakeUniqueDirectory(const std::wstring& base);

  // Opens `name`, a placeholder just made by MakeTempName, for reading and
  // writing, unshared, with `flagsAndAttributes`. When the work directory
  // was made for administrators only, the file is made anew with that
  // security (the placeholder has the base directory's); otherwise the
  // placeholder is opened as it is. INVALID_HANDLE_VALUE on failure.
  HANDLE CreateStagedFile(const wchar_t* name, DWORD flagsAndAttributes);

  // Copies the file opened by OpenStartedFile into the work directory as
  // kSelfCopyName (replacing a member of that name), recording the copy for
  // deletion as soon as it exists. False when no file is open, the copy's
  // path does not fit in MAX_PATH, or the copy fails.
  bool CopySelfIntoWorkDirectory();

  // --- payload ---

  // Creates the "GUT" archive file in baseDirectory (recorded for deletion as
  // soon as it exists), fills it with the decoded payload resource and returns
  // it open for reading and writing, positioned at offset 0. The caller owns
  // the handle. INVALID_HANDLE_VALUE on any failure, with the reason in
  // Failure().
  HANDLE CreateArchiveFile();

  // --- hand-off ---

  // Reads the tag from the started file (the handle of OpenStartedFile, which
  // is closed afterwards), composes the setup program's command line, runs
  // it to its end and keeps its exit code (or the system error code of a
  // failed start) in exitCode, returning kNone, or kSetupNotStarted for a
  // failed start. kNoSetupProgram or kUntagged when there is nothing to
  // start, kCommandLineTooLong when the composed command line does not fit
  // (nothing is started); exitCode is then STUB_E_RUN_FAILED.
  RunFailure HandOff();

  // Read-only views for tests.
  bool StagedForAdministrators() const { return stagedForAdministrators; }
  const std::wstring& SetupProgramPath() const { return setupProgramPath; }
  const std::wstring& WorkDirectory() const { return workDirectory; }
  const std::wstring& BaseDirectory() const { return baseDirectory; }
  const FileList& FilesToDelete() const { return filesToDelete; }
  uint32_t ExitCode() const { return exitCode; }
  RunFailure Failure() const { return failure; }

private:
  // Records `reason` and turns it into Run's result: the one place where a
  // failure becomes an exit code.
  uint32_t Finish(RunFailure reason);

  HINSTANCE moduleHandle;
  std::wstring arguments;
  // The started file, held from the start of Run until the tag is read.
  UniqueHandle startedFile;
  std::wstring setupProgramPath;
  uint32_t exitCode = 0;
  RunFailure failure = RunFailure::kNone;
  FileList filesToDelete;
  std::wstring workDirectory;
  std::wstring baseDirectory;
  // The work directory was made for administrators only; the archive file
  // follows it.
  bool stagedForAdministrators = false;
};

// FileExtractedCallback for the TarReader: `context` is the SetupLauncher.
void ForwardExtractedFile(void* context, const wchar_t* path);
