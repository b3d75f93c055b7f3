#include "decode_to_file.h"

#include "decode_payload.h"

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
