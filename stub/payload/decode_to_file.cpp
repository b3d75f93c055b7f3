#include "decode_to_file.h"

#include "decode_payload.h"
#include "streamed_decode.h"

namespace {

// Passes allocations on to the system allocator and remembers a refusal, which
// DecodePayload reports like any other LZMA-stage failure.
struct RefusalWatch {
  bool refused = false;

  static void* Allocate(void* context, size_t size) {
    const ByteAllocator& system = SystemAllocator();
    void* block = system.allocate(system.context, size);
    if (block == nullptr) static_cast<RefusalWatch*>(context)->refused = true;
    return block;
  }
  static void Release(void*, void* block) {
    const ByteAllocator& system = SystemAllocator();
    system.release(system.context, block);
  }
};

}  // namespace

int32_t DecodePayloadToFile(const uint8_t* payload, uint32_t length, HANDLE file, PayloadFileFailure* failure) {
  PayloadFileFailure reason = PayloadFileFailure::kNone;
  RefusalWatch watch;
  const ByteAllocator allocator = {RefusalWatch::Allocate, RefusalWatch::Release, &watch};
  HeapBuffer archive;
  int32_t result = DecodePayload(payload, length, archive, allocator);
  if (result != kPayloadDecoded) {
    reason = watch.refused ? PayloadFileFailure::kOutOfMemory : PayloadFileFailure::kInvalidPayload;
  } else {
    const DWORD size = static_cast<DWORD>(archive.Size());
    DWORD written = 0;
    if (!WriteFile(file, archive.Data(), size, &written, nullptr) || written != size) {
      reason = PayloadFileFailure::kWriteFailed;
      result = kPayloadLzmaFailed;
    }
  }
  if (failure != nullptr) *failure = reason;
  return result;
}

namespace {

// A file handle for the streamed decode that remembers a failed read or write,
// so that it can be told from bad data.
struct FileAccess {
  HANDLE file;
  bool failed = false;

  // WriteFile may store less than asked without failing (a full disk): both
  // count as failure.
  static bool Write(void* context, const uint8_t* data, uint32_t size) {
    auto* self = static_cast<FileAccess*>(context);
    DWORD written = 0;
    const bool ok = WriteFile(self->file, data, size, &written, nullptr) && written == size;
    self->failed |= !ok;
    return ok;
  }

  static bool ReadAt(void* context, uint64_t offset, uint8_t* data, uint32_t size) {
    auto* self = static_cast<FileAccess*>(context);
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(offset);
    DWORD read = 0;
    const bool ok = SetFilePointerEx(self->file, position, nullptr, FILE_BEGIN) &&
                    ReadFile(self->file, data, size, &read, nullptr) && read == size;
    self->failed |= !ok;
    return ok;
  }
};

}  // namespace

int32_t DecodeLargePayloadToFile(const uint8_t* payload, uint32_t length, HANDLE scratch, HANDLE file,
                                 PayloadFileFailure* failure) {
  // The scratch file is written in order by the first stage and read at
  // offsets by the second; the reads move its position, never the writes'.
  FileAccess scratchAccess{scratch};
  FileAccess archiveAccess{file};
  RefusalWatch watch;
  const ByteAllocator allocator = {RefusalWatch::Allocate, RefusalWatch::Release, &watch};
  const int32_t result = DecodePayloadStreamed(
      payload, length, {FileAccess::Write, &scratchAccess}, {FileAccess::ReadAt, &scratchAccess},
      {FileAccess::Write, &archiveAccess}, allocator);
  if (failure != nullptr) {
    if (result == kPayloadDecoded) {
      *failure = PayloadFileFailure::kNone;
    } else if (scratchAccess.failed || archiveAccess.failed) {
      *failure = PayloadFileFailure::kWriteFailed;
    } else if (watch.refused) {
      *failure = PayloadFileFailure::kOutOfMemory;
    } else {
      *failure = PayloadFileFailure::kInvalidPayload;
    }
  }
  return result;
}
