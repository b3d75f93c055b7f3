#include "payload/check_record.h"
#include "payload/decode_to_file.h"
#include "payload/payload_resource.h"
#include "payload/streamed_decode.h"
#include "setup_launcher.h"
#include "temp_name.h"
#include "unique_handle.h"

namespace {

RunFailure RunFailureOf(PayloadFileFailure failure) {
  switch (failure) {
    case PayloadFileFailure::kOutOfMemory:
      return RunFailure::kPayloadOutOfMemory;
    case PayloadFileFailure::kWriteFailed:
      return RunFailure::kArchiveWriteFailed;
    default:
      return RunFailure::kPayloadInvalid;
  }
}

// True when the payload may be decoded: the module has no check record (a
// stub built before there were any), or its record is well formed and names
// exactly these bytes.
bool PayloadPassesCheck(const uint8_t* payload, DWORD length) {
  HRSRC resource = FindResourceW(nullptr, MAKEINTRESOURCEW(kCheckResourceId), kPayloadResourceType);
  if (resource == nullptr) return true;
  HGLOBAL loaded = LoadResource(nullptr, resource);
  const void* record = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (record == nullptr) return false;
  return VerifyPayload(static_cast<const uint8_t*>(record), SizeofResource(nullptr, resource), payload,
                       length) == PayloadCheck::kMatches;
}

}  // namespace

HANDLE SetupLauncher::CreateArchiveFile() {
  failure = RunFailure::kArchiveFileNotCreated;
  wchar_t name[MAX_PATH] = {};
  if (!MakeTempName(baseDirectory, L"GUT", name)) return INVALID_HANDLE_VALUE;
  // Recorded the moment it exists, so every failure below still removes it.
  filesToDelete.push_back(name);

  failure = RunFailure::kPayloadMissing;
  HRSRC resource = FindResourceW(nullptr, MAKEINTRESOURCEW(kPayloadResourceId), kPayloadResourceType);
  if (resource == nullptr) return INVALID_HANDLE_VALUE;
  HGLOBAL loaded = LoadResource(nullptr, resource);
  if (loaded == nullptr) return INVALID_HANDLE_VALUE;
  const void* payload = LockResource(loaded);
  if (payload == nullptr) return INVALID_HANDLE_VALUE;
  const uint8_t* bytes = static_cast<const uint8_t*>(payload);
  const DWORD length = SizeofResource(nullptr, resource);
  // A damaged payload can still decode, into a damaged setup program: refuse
  // it before anything is decoded or started.
  failure = RunFailure::kPayloadCheckFailed;
  if (!PayloadPassesCheck(bytes, length)) return INVALID_HANDLE_VALUE;

  failure = RunFailure::kArchiveFileNotCreated;
  UniqueHandle file(CreateStagedFile(name, 0));
  if (!file) return INVALID_HANDLE_VALUE;
  PayloadFileFailure decodeFailure = PayloadFileFailure::kNone;
  if (DecodesInMemory(bytes, length)) {
    if (DecodePayloadToFile(bytes, length, file.Get(), &decodeFailure) != 0) {
      failure = RunFailureOf(decodeFailure);
      return INVALID_HANDLE_VALUE;
    }
  } else {
    // Too large to hold in memory: the filtered archive goes to a second
    // temporary file beside the archive file, recorded like it, and removed
    // by the system when its handle closes at the end of this block.
    wchar_t scratchName[MAX_PATH] = {};
    if (!MakeTempName(baseDirectory, L"GUT", scratchName)) return INVALID_HANDLE_VALUE;
    filesToDelete.push_back(scratchName);
    UniqueHandle scratch(CreateStagedFile(scratchName, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE));
    if (!scratch) return INVALID_HANDLE_VALUE;
    if (DecodeLargePayloadToFile(bytes, length, scratch.Get(), file.Get(), &decodeFailure) != 0) {
      failure = RunFailureOf(decodeFailure);
      return INVALID_HANDLE_VALUE;
    }
  }
  LARGE_INTEGER start = {};
  if (!SetFilePointerEx(file.Get(), start, nullptr, FILE_BEGIN)) return INVALID_HANDLE_VALUE;
  failure = RunFailure::kNone;
  return file.Release();
}
