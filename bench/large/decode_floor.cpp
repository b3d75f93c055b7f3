// decode_floor STUB SCRATCH_DIRECTORY: decodes the payload resource of STUB
// (loaded as a data file) into an archive file, on the path the stub itself
// takes (in memory up to the limit, streamed through a scratch file above),
// and nothing else. Prints the milliseconds; the benchmark divides them by
// the stub's whole run to get the decode's share.
#include <windows.h>

#include <cstdio>
#include <string>

#include "payload/decode_to_file.h"
#include "payload/streamed_decode.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fputs("usage: decode_floor STUB SCRATCH_DIRECTORY\n", stderr);
    return 2;
  }
  HMODULE stub = LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
  HRSRC resource = stub != nullptr ? FindResourceW(stub, MAKEINTRESOURCEW(102), L"B") : nullptr;
  HGLOBAL loaded = resource != nullptr ? LoadResource(stub, resource) : nullptr;
  const auto* payload = static_cast<const uint8_t*>(loaded != nullptr ? LockResource(loaded) : nullptr);
  if (payload == nullptr) {
    std::fputs("decode_floor: no payload resource\n", stderr);
    return 2;
  }
  const DWORD length = SizeofResource(stub, resource);
  const std::wstring archivePath = std::wstring(argv[2]) + L"\\floor-archive.tmp";
  const std::wstring scratchPath = std::wstring(argv[2]) + L"\\floor-scratch.tmp";

  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  HANDLE archive = CreateFileW(archivePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  int32_t result;
  if (DecodesInMemory(payload, length)) {
    result = DecodePayloadToFile(payload, length, archive);
  } else {
    HANDLE scratch = CreateFileW(scratchPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    result = DecodeLargePayloadToFile(payload, length, scratch, archive);
    CloseHandle(scratch);
  }
  CloseHandle(archive);
  QueryPerformanceCounter(&end);
  if (result != 0) {
    std::fprintf(stderr, "decode_floor: decoding failed (%d)\n", result);
    return 1;
  }
  std::printf("%.1f\n", static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart));
  return 0;
}
