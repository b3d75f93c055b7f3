// The payload encoder for archives of any size the payload can carry: the tar
// archive is taken in pieces, the BCJ2 streams are spilled to unnamed
// temporary files, and LZMA reads them back in order. Peak memory is the LZMA
// encoder's own (dictionary-sized) plus fixed buffers, whatever the input size.
// With its default settings, its output is byte for byte what EncodePayload
// makes of the same archive, whatever the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class Progress;

// What the encoder wrote.
struct EncodedPayload {
  uint64_t archiveSize = 0;
  uint64_t filteredSize = 0;
  uint64_t payloadSize = 0;
  uint32_t crc = 0;  // CRC-32 of the payload's bytes, for its check record
};

// How the encoder spends time and memory; none of it changes what the stub
// needs to decode.
struct EncoderSettings {
  // Trades size for speed: the SDK's fast mode and a hash-chain match finder
  // instead of its best settings (the dictionary stays the same, and so does
  // the stub's memory need). Fast mode runs on one thread.
  bool fast = false;
  // 1, or 2 for the SDK's two-thread match finder beside the encoder (best
  // settings only): the same bytes, in about half the time on two free cores,
  // for a few MiB more memory. Larger numbers count as 2.
  unsigned threads = 1;
};

// The thread count a default build uses: 2 when this process may run on at
// least two processors, else 1.
unsigned DefaultEncoderThreads();

class StreamedPayloadEncoder {
public:
  // Prepares for an archive of exactly `archiveSize` bytes (the BCJ2 encoder
  // needs the size up front). Temporary files go to `temporaryDirectory` and
  // are unlinked at once, so nothing is left whatever happens. `progress`
  // (may be null) is told about each stage. Throws ToolError when the size
  // does not fit the payload's 32-bit fields or a temporary file cannot be made.
  StreamedPayloadEncoder(uint64_t archiveSize, const std::string& temporaryDirectory, Progress* progress,
                         const EncoderSettings& settings = {});
  ~StreamedPayloadEncoder();
  StreamedPayloadEncoder(const StreamedPayloadEncoder&) = delete;
  StreamedPayloadEncoder& operator=(const StreamedPayloadEncoder&) = delete;

  // The archive's next `size` bytes. Throws ToolError when more than the
  // announced size arrives or a temporary file cannot be written.
  void Write(const uint8_t* data, size_t size);

  // Once the whole archive was written: compresses the filtered archive and
  // hands the payload's bytes, in order, to `out`. Throws ToolError when fewer
  // bytes than announced arrived, the filtered archive is too large, a
  // temporary file cannot be read, or `out` throws it.
  EncodedPayload Finish(const std::function<void(const uint8_t* data, size_t size)>& out);

private:
  struct State;
  std::unique_ptr<State> state_;
};
