// Decode benchmark: times the stub's payload decoding (LZMA, then BCJ2, into
// memory) against `xz --format=lzma -d` over the same LZMA-alone bytes, both
// measured in this run, and counts the decode's peak heap through the
// decoder's allocator hooks.
//
//   decode_bench [--runs N] --payload FILE     a payload as the stub carries it
//   decode_bench [--runs N] --archive FILE     a tar archive, encoded here first
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bcj2_stage.h"
#include "counting_allocator.h"
#include "decode_payload.h"
#include "lzma_stage.h"
#include "payload_encoder.h"
#include "payload_layout.h"
#include "tool_error.h"

// Handed to posix_spawnp below so that xz runs with this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Printed on stdout for --help, and on stderr after any argument error.
const char kUsage[] =
    "usage: decode_bench [--runs N] (--payload FILE | --archive FILE)\n"
    "  --payload FILE  decode this payload (LZMA-alone, BCJ2 streams inside)\n"
    "  --archive FILE  encode this tar archive into a payload first, then decode it\n"
    "  --runs N        timed runs of each side, the fastest counts (default 5)\n";

// Fractional milliseconds of a steady_clock span, for example 1,500,000 ns gives 1.5.
double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Reads the whole file. It returns false only when the file cannot be opened or a read sets
// badbit, so an empty file gives an empty vector and true.
bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The stream state is checked after the write, so both a failed open and a failed write give
// false.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// One run of `xz --format=lzma -dc path`, output discarded. Negative when xz
// could not be run or failed.
double TimeXz(const std::string& path) {
  // Only the child's stdout goes to /dev/null, so the decoded bytes are not printed; stderr stays
  // shared with this process.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // argv must hold non-const char*, so the path is copied into a writable string.
  std::string p = path;
  char* argv[] = {const_cast<char*>("xz"), const_cast<char*>("--format=lzma"), const_cast<char*>("-dc"),
                  &p[0], nullptr};
  // The clock starts before the spawn, so process creation and exit are inside the time, as the
  // printed baseline line says.
  const Clock::time_point start = Clock::now();
  pid_t pid;
  const int spawned = posix_spawnp(&pid, "xz", &actions, nullptr, argv, environ);
  // The file actions are released right after the spawn, whether it succeeded or not.
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // A failed wait, a death by signal or a nonzero exit all give -1, which main reports as xz
  // failing.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return Milliseconds(Clock::now() - start);
}

// Milliseconds of each stage of one decode.
struct StageTimes {
  double lzma;
  double bcj2;
};

// One decode through the two stages, timed separately. False on a decode error.
bool TimeDecode(const std::vector<uint8_t>& payload, StageTimes& times, std::vector<uint8_t>* archiveOut) {
  // The plain allocator is used for timing; the peak measurement further down runs the stages
  // again with the counting allocator.
  const ByteAllocator& allocator = SystemAllocator();
  const Clock::time_point start = Clock::now();
  HeapBuffer filtered;
  if (!DecodeLzmaStage(payload.data(), static_cast<uint32_t>(payload.size()), allocator, filtered)) return false;
  // The split point: the LZMA time includes building the filtered buffer; the BCJ2 time includes
  // reading the layout and allocating the archive.
  const Clock::time_point middle = Clock::now();
  FilteredLayout layout;
  HeapBuffer archive;
  // The short-circuit order matters: the layout gives archiveSize, which must be known before the
  // archive is allocated and before BCJ2 writes into it.
  if (!ReadFilteredLayout(filtered.Data(), static_cast<uint32_t>(filtered.Size()), layout) ||
      !archive.Allocate(allocator, layout.archiveSize) ||
      !DecodeBcj2Stage(filtered.Data(), layout, archive.Data())) {
    return false;
  }
  const Clock::time_point end = Clock::now();
  times.lzma = Milliseconds(middle - start);
  times.bcj2 = Milliseconds(end - middle);
  // The copy happens after the end timestamp, so it is not part of the timed figures.
  if (archiveOut != nullptr) archiveOut->assign(archive.Data(), archive.Data() + archive.Size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string payloadPath;
  std::string archivePath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // A value flag is taken only when a value follows it, so a trailing "--runs" falls through to
    // the unexpected-argument error. A non-numeric value or 0 becomes 1 run through atoi and max.
    if (i + 1 < argc && arg == "--runs") {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (i + 1 < argc && arg == "--payload") {
      payloadPath = argv[++i];
    } else if (i + 1 < argc && arg == "--archive") {
      archivePath = argv[++i];
    } else {
      std::fprintf(stderr, "decode_bench: unexpected argument '%s'\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  // Exactly one source is required: equal emptiness means neither or both were given, and both
  // cases exit with status 2.
  if (payloadPath.empty() == archivePath.empty()) {
    std::fprintf(stderr, "decode_bench: give either --payload or --archive\n%s", kUsage);
    return 2;
  }

  std::vector<uint8_t> payload;
  std::vector<uint8_t> original;
  // In payload mode xz reads the payload file itself; archive mode replaces this with the
  // temporary file below.
  std::string xzInput = payloadPath;
  std::string temporary;
  if (!archivePath.empty()) {
    if (!ReadFile(archivePath, original)) {
      std::fprintf(stderr, "decode_bench: cannot read archive %s\n", archivePath.c_str());
      return 1;
    }
    try {
      // EncodePayload reports failure by throwing ToolError.
      payload = EncodePayload(original.data(), original.size());
    } catch (const ToolError& error) {
      std::fprintf(stderr, "decode_bench: cannot encode %s: %s\n", archivePath.c_str(), error.what());
      return 1;
    }
    // mkstemp fills in the XXXXXX of this writable array and creates the file.
    char name[] = "/tmp/decode_bench.XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
      std::fprintf(stderr, "decode_bench: cannot make a temporary file for xz in /tmp\n");
      return 1;
    }
    // Only the name is needed, because WriteFile and xz each open the file again by path.
    close(fd);
    // A non-empty temporary marks a file that every later exit path removes.
    temporary = xzInput = name;
    if (!WriteFile(temporary, payload)) {
      std::fprintf(stderr, "decode_bench: cannot write %s\n", temporary.c_str());
      std::remove(temporary.c_str());
      return 1;
    }
  } else if (!ReadFile(payloadPath, payload)) {
    std::fprintf(stderr, "decode_bench: cannot read payload %s\n", payloadPath.c_str());
    return 1;
  }

  int status = 0;
  std::vector<uint8_t> decoded;
  // The huge starting values make the first run's times always become the best.
  StageTimes best{1e30, 1e30};
  double bestTotal = 1e30;
  double bestXz = 1e30;
  // Each run times one decode and then one xz run; the loop stops at the first failure of either.
  for (int run = 0; run < runs && status == 0; ++run) {
    StageTimes times;
    // Only the first run copies the archive out, for the comparison after the loop.
    if (!TimeDecode(payload, times, run == 0 ? &decoded : nullptr)) {
      std::fprintf(stderr, "decode_bench: the payload does not decode\n");
      status = 1;
      break;
    }
    best.lzma = std::min(best.lzma, times.lzma);
    best.bcj2 = std::min(best.bcj2, times.bcj2);
    // This is the fastest single run's sum, which can exceed best.lzma + best.bcj2. For example,
    // runs (3, 2) and (2, 4) give best parts 2 and 2 but bestTotal 5.
    bestTotal = std::min(bestTotal, times.lzma + times.bcj2);
    const double xz = TimeXz(xzInput);
    if (xz < 0) {
      std::fprintf(stderr, "decode_bench: 'xz --format=lzma -dc %s' failed (is xz installed?)\n", xzInput.c_str());
      status = 1;
      break;
    }
    bestXz = std::min(bestXz, xz);
  }
  // The temporary file is removed before any of the returns below.
  if (!temporary.empty()) std::remove(temporary.c_str());
  if (status != 0) return status;
  // original is empty in payload mode, so only archive mode checks the first decode byte for byte
  // against the input tar.
  if (!original.empty() && decoded != original) {
    std::fprintf(stderr, "decode_bench: the decoded archive differs from %s\n", archivePath.c_str());
    return 1;
  }

  // Peak heap, one stage at a time: the LZMA stage holds the filtered archive,
  // dictionary and probability table; the BCJ2 stage the filtered archive and
  // the archive.
  CountingAllocator counter;
  // filtered lives outside the inner block, so it is still held while the BCJ2 stage's peak is
  // counted, as it is during a real decode.
  HeapBuffer filtered;
  DecodeLzmaStage(payload.data(), static_cast<uint32_t>(payload.size()), counter.Allocator(), filtered);
  const size_t lzmaPeak = counter.Peak();
  // The BCJ2 figure is counted from here on, with the filtered buffer still allocated.
  counter.ResetPeak();
  {
    HeapBuffer archive;
    FilteredLayout layout;
    ReadFilteredLayout(filtered.Data(), static_cast<uint32_t>(filtered.Size()), layout);
    archive.Allocate(counter.Allocator(), layout.archiveSize);
    DecodeBcj2Stage(filtered.Data(), layout, archive.Data());
  }
  const size_t bcj2Peak = counter.Peak();
  // filtered is released so that it is not counted in the whole-decode measurement.
  filtered.Reset();
  // And the whole call as the stub makes it, which must not exceed either.
  counter.ResetPeak();
  {
    HeapBuffer archive;
    DecodePayload(payload.data(), static_cast<uint32_t>(payload.size()), archive, counter.Allocator());
  }

#ifdef DECODE_BENCH_STUB_SDK
  std::printf("decoder: LZMA SDK %s (the stub's)\n", DECODE_BENCH_SDK);
#else
  std::printf("decoder: LZMA SDK %s\n", DECODE_BENCH_SDK);
#endif
  std::printf("payload: %zu bytes, filtered archive %u bytes, archive %zu bytes\n", payload.size(),
              ReadLe32(payload.data() + kLzmaSizeFieldOffset), decoded.size());
  std::printf("decode (LZMA + BCJ2 into memory), fastest of %d: %.2f ms (LZMA %.2f ms, BCJ2 %.2f ms)\n", runs,
              bestTotal, best.lzma, best.bcj2);
  std::printf("baseline xz --format=lzma -d, fastest of %d:   %.2f ms (process start included)\n", runs, bestXz);
  // A ratio below 1 means the decode beat xz, for example 40 ms against 50 ms gives 0.800. Both
  // ratios use minima that may come from different runs.
  std::printf("ratio decode / xz: %.3f   (BCJ2 share of the decode: %.3f)\n", bestTotal / bestXz,
              best.bcj2 / bestTotal);
  std::printf("peak heap: %zu bytes (LZMA stage), %zu bytes (BCJ2 stage), %zu bytes (whole decode)\n", lzmaPeak,
              bcj2Peak, counter.Peak());
  return 0;
}
