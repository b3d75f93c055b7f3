// BCJ2 stage of the streamed decode, on the current LZMA SDK's streaming
// decoder: each stream is read piece by piece into a fixed window.
#include "Bcj2.h"
#include "streamed_decode.h"

namespace {

// Window sizes. The main stream carries nearly all of the archive; the call
// and jump windows stay multiples of 4, as the decoder requires.
constexpr uint32_t kMainWindow = 1u << 20;
constexpr uint32_t kSideWindow = 1u << 16;
constexpr uint32_t kOutputWindow = 1u << 20;
constexpr uint32_t kWindowSize[BCJ2_NUM_STREAMS] = {kMainWindow, kSideWindow, kSideWindow, kSideWindow};
constexpr uint32_t kBufferSize = kMainWindow + 3 * kSideWindow + kOutputWindow;

}  // namespace

bool StreamBcj2Stage(const FilteredLayout& layout, const ByteReader& in, const ByteWriter& out,
                     const ByteAllocator& allocator, bool& ioFailed) {
  ioFailed = false;
  // Nothing to produce: the one-call decoder still reads the range coder's
  // first five bytes, and fails without them.
  if (layout.archiveSize == 0) return layout.streamSize[BCJ2_STREAM_RC] >= 5;
  HeapBuffer buffer;
  if (!buffer.Allocate(allocator, kBufferSize)) {
    ioFailed = true;
    return false;
  }
  uint8_t* window[BCJ2_NUM_STREAMS];
  uint8_t* next = buffer.Data();
  for (unsigned stream = 0; stream < BCJ2_NUM_STREAMS; ++stream) {
    window[stream] = next;
    next += kWindowSize[stream];
  }
  uint8_t* const output = next;

  CBcj2Dec decoder;
  Bcj2Dec_Init(&decoder);
  uint64_t readFrom[BCJ2_NUM_STREAMS];
  uint32_t unread[BCJ2_NUM_STREAMS];
  for (unsigned stream = 0; stream < BCJ2_NUM_STREAMS; ++stream) {
    readFrom[stream] = layout.streamOffset[stream];
    unread[stream] = layout.streamSize[stream];
    decoder.bufs[stream] = window[stream];
    decoder.lims[stream] = window[stream];
  }
  uint32_t outputLeft = layout.archiveSize;
  decoder.dest = output;
  decoder.destLim = output + (outputLeft < kOutputWindow ? outputLeft : kOutputWindow);

  for (;;) {
    if (Bcj2Dec_Decode(&decoder) != SZ_OK) return false;
    if (decoder.dest == decoder.destLim) {
      const uint32_t produced = static_cast<uint32_t>(decoder.dest - output);
      if (!out.write(out.context, output, produced)) {
        ioFailed = true;
        return false;
      }
      outputLeft -= produced;
      if (outputLeft == 0) return true;
      decoder.dest = output;
      decoder.destLim = output + (outputLeft < kOutputWindow ? outputLeft : kOutputWindow);
      continue;
    }
    const unsigned stream = decoder.state;
    if (stream >= BCJ2_NUM_STREAMS) return false;
    // The decoder wants more of a stream: its next piece, or a data error
    // when the stream is used up (for call and jump: fewer than 4 bytes left,
    // which cannot serve a branch target).
    uint32_t piece = unread[stream] < kWindowSize[stream] ? unread[stream] : kWindowSize[stream];
    if (BCJ2_IS_32BIT_STREAM(stream)) piece &= ~3u;
    if (piece == 0) return false;
    if (!in.read(in.context, readFrom[stream], window[stream], piece)) {
      ioFailed = true;
      return false;
    }
    readFrom[stream] += piece;
    unread[stream] -= piece;
    decoder.bufs[stream] = window[stream];
    decoder.lims[stream] = window[stream] + piece;
  }
}
