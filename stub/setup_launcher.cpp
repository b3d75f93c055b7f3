#include "setup_launcher.h"

#include <utility>

#include "error_report.h"
#include "exit_codes.h"
#include "payload/tar_reader.h"
#include "self_copy_name.h"

SetupLauncher::SetupLauncher(HINSTANCE module, std::wstring argumentText)
    : moduleHandle(module), arguments(std::move(argumentText)) {}

SetupLauncher::~SetupLauncher() {
  if (exitCode == SETUP_EXIT_KEEP_FILES) return;
  DeleteFiles(filesToDelete);
  if (!workDirectory.empty()) RemoveDirectoryW(workDirectory.c_str());
}

namespace {

// The part of `path` after its last backslash, lower-cased as the platform
// lower-cases text.
std::wstring LowerCaseFileName(const std::wstring& path) {
  const size_t slash = path.rfind(L'\\');
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  if (!name.empty()) CharLowerBuffW(&name[0], static_cast<DWORD>(name.size()));
  return name;
}

}  // namespace

uint32_t SetupLauncher::Run() {
  // First of all, before anything could swap the file at its path.
  OpenStartedFile();
  if (!MakeWorkDirectoryInProgramFiles() && !MakeWorkDirectoryInTemp()) return Finish(RunFailure::kNoWorkDirectory);

  // Declared before the reader, so the reader (which deletes the members) is
  // gone before the archive file is closed.
  UniqueHandle archiveFile(CreateArchiveFile());
  if (!archiveFile) return Finish(failure);

  TarReader reader(archiveFile.Get(), workDirectory, true, ForwardExtractedFile, this);
  bool endOfArchive = false;
  while (!endOfArchive) {
    if (!reader.ExtractOneFile(endOfArchive)) return Finish(RunFailure::kExtractionFailed);
  }
  // The self-copy would replace the setup program, and the stub would start
  // itself, again and again.
  if (SetupProgramIsSelfCopy()) return Finish(RunFailure::kSetupProgramIsSelfCopy);
  if (!CopySelfIntoWorkDirectory()) return Finish(RunFailure::kSelfCopyFailed);
  return Finish(HandOff());
}

uint32_t SetupLauncher::Finish(RunFailure reason) {
  failure = reason;
  switch (reason) {
    case RunFailure::kNone:
      return exitCode;
    case RunFailure::kUntagged:
      return ReportInstallerError(STUB_E_UNTAGGED);
    case RunFailure::kSetupNotStarted:
      return ReportSetupNotStarted(exitCode);
    case RunFailure::kPayloadCheckFailed:
    case RunFailure::kPayloadInvalid:
    case RunFailure::kExtractionFailed:
      return ReportDamagedDownload(STUB_E_RUN_FAILED);
    default:
      return STUB_E_RUN_FAILED;
  }
}

void SetupLauncher::HandleExtractedFile(const std::wstring& path) {
  filesToDelete.push_back(path);

  const std::wstring name = LowerCaseFileName(path);
  const std::wstring extension = L".exe";
  if (name.size() > extension.size() &&
      name.compare(name.size() - extension.size(), extension.size(), extension) == 0 &&
      setupProgramPath.empty()) {
    setupProgramPath = path;
  }
}

bool SetupLauncher::SetupProgramIsSelfCopy() const {
  if (setupProgramPath.empty()) return false;
  return LowerCaseFileName(setupProgramPath) == LowerCaseFileName(kSelfCopyName);
}

void ForwardExtractedFile(void* context, const wchar_t* path) {
  static_cast<SetupLauncher*>(context)->HandleExtractedFile(path);
}
