// Why a run of the stub ended before the setup program ran. The failing step
// records its reason; SetupLauncher::Run turns it into the process exit code
// in one place: kUntagged becomes STUB_E_UNTAGGED (with its message box),
// kSetupNotStarted the system error code of the failed start, every other
// reason STUB_E_RUN_FAILED. A damaged payload (kPayloadCheckFailed,
// kPayloadInvalid, kExtractionFailed) and kSetupNotStarted show a box first
// when the installer carries the text for it. The reasons stay inside the
// process, for the tests to tell failures apart that share an exit code.
#pragma once

#include <cstdint>

enum class RunFailure : uint8_t {
  // No failure: the setup program ran.
  kNone,
  kNoWorkDirectory,         // neither Program Files nor the temporary directory gave a work directory
  kArchiveFileNotCreated,   // the archive file could not be named, created or rewound
  kPayloadMissing,          // the payload resource could not be found, loaded or locked
  kPayloadCheckFailed,      // the payload does not match its check record (or the record is damaged)
  kPayloadInvalid,          // the payload does not decode
  kPayloadOutOfMemory,      // memory for decoding the payload could not be had
  kArchiveWriteFailed,      // the decoded archive could not be written whole
  kExtractionFailed,        // a member could not be extracted, or the archive is malformed
  kSetupProgramIsSelfCopy,  // the setup program has the self-copy's name and would be replaced by it
  kSelfCopyFailed,          // the started file could not be copied into the work directory
  kCommandLineTooLong,      // the setup program's command line is longer than a process can be given
  kNoSetupProgram,          // no member qualifies as the setup program
  kUntagged,                // no arguments and no tag: nothing to tell the setup program
  kSetupNotStarted,         // the setup program could not be started; its system error code is the exit code
};
