#include "decode_to_file.h"

#include "decode_payload.h"
#include "streamed_decode.h"

int32_t DecodePayloadToFile(const uint8_t* payload, uint32_t length, HANDLE file) {
  HeapBuffer archive;
  const int32_t result = DecodePayload(payload, length, archive);
  if (result != kPayloadDecoded) return result;

  const DWORD size = static_cast<DWORD>(archive.Size());
  DWORD written = 0;
  if (!WriteFile(file, archive.Data(), size, &written, nullptr) || written != size) {
    return kPayloadLzmaFailed;
  }
  return kPayloadDecoded;
}

namespace {

// WriteFile takes at most a DWORD and may store less than asked without
// failing (a full disk): both count as failure.
bool WriteAll(void* context, const uint8_t* data, uint32_t size) {
  DWORD written = 0;
  return WriteFile(static_cast<HANDLE>(context), data, size, &written, nullptr) && written == size;
}

bool ReadAt(void* context, uint64_t offset, uint8_t* data, uint32_t size) {
  const HANDLE file = static_cast<HANDLE>(context);
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN)) return false;
  DWORD read = 0;
  return ReadFile(file, data, size, &read, nullptr) && read == size;
}

}  // namespace

int32_t DecodeLargePayloadToFile(const uint8_t* payload, uint32_t length, HANDLE scratch, HANDLE file) {
  // The scratch file is written sequentially by the first stage and read at
  // offsets by the second; the reads move its position, never the writes'.
  const ByteWriter scratchOut = {WriteAll, scratch};
  const ByteReader scratchIn = {ReadAt, scratch};
  const ByteWriter archiveOut = {WriteAll, file};
  return DecodePayloadStreamed(payload, length, scratchOut, scratchIn, archiveOut);
}
