// lzma_speed PAYLOAD [RUNS]: the payload's LZMA stage decoded into memory, as
// the stub decodes it, fastest of RUNS; prints MiB of output per second. Built
// once per LZMA SDK release, so one run compares them in the i686 build.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lzma_stage.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fputs("usage: lzma_speed PAYLOAD [RUNS]\n", stderr);
    return 2;
  }
  const int runs = argc > 2 ? _wtoi(argv[2]) : 7;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  std::vector<uint8_t> payload(GetFileSize(file, nullptr));
  DWORD got = 0;
  ReadFile(file, payload.data(), static_cast<DWORD>(payload.size()), &got, nullptr);
  CloseHandle(file);

  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  double best = 1e30;
  size_t produced = 0;
  for (int run = 0; run < runs; ++run) {
    HeapBuffer filtered;
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    const bool ok = DecodeLzmaStage(payload.data(), got, SystemAllocator(), filtered);
    QueryPerformanceCounter(&end);
    if (!ok) {
      std::fputs("lzma_speed: the payload does not decode\n", stderr);
      return 1;
    }
    produced = filtered.Size();
    const double ms = static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
    if (ms < best) best = ms;
  }
  std::printf("%.2f ms %.1f MiB/s\n", best, static_cast<double>(produced) / (1 << 20) / (best / 1000.0));
  return 0;
}
