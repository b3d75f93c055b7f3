// Decoding a payload too large for memory: the same two stages as
// DecodePayload, streamed through a scratch file holding the filtered archive,
// in memory bounded by the LZMA dictionary plus fixed buffers.
#pragma once

#include <cstdint>

#include "heap_buffer.h"
#include "payload_layout.h"

// Sequential output. `write` stores all `size` bytes after what was written
// before, or returns false (a full disk, an I/O error).
struct ByteWriter {
  bool (*write)(void* context, const uint8_t* data, uint32_t size);
  void* context;
};

// Input at absolute offsets. `read` fills `data` with exactly `size` bytes
// from `offset`, or returns false (short read, I/O error).
struct ByteReader {
  bool (*read)(void* context, uint64_t offset, uint8_t* data, uint32_t size);
  void* context;
};

// Payloads whose declared filtered size is above this decode through a scratch
// file; up to it, in memory (DecodePayload), as the stub always has. The
// in-memory path holds the filtered archive and the archive at once, about
// twice this at its peak, plus the dictionary. 128 MiB keeps that peak near
// 264 MiB: about an eighth of the 2 GiB a 32-bit process has, which leaves
// room for the image (its payload can be as large again when the content does
// not compress) and for a fragmented address space, where two blocks of that
// size are still found. The reference payload and typical installers (tens
// of MiB) stay on the in-memory path.
constexpr uint32_t kInMemoryDeclaredSizeLimit = 128u << 20;

// The streamed BCJ2 stage's fixed windows, taken from the allocator in one
// block. The main stream carries nearly all of the archive; the call and
// jump windows (and the range coder's) stay multiples of 4, as the decoder
// requires of the first two.
constexpr uint32_t kStreamedMainWindow = 1u << 20;
constexpr uint32_t kStreamedSideWindow = 1u << 16;
constexpr uint32_t kStreamedOutputWindow = 1u << 20;
constexpr uint32_t kStreamedBcj2BufferSize = kStreamedMainWindow + 3 * kStreamedSideWindow + kStreamedOutputWindow;

// True when the payload (`length` bytes) is decoded in memory: a declared
// size up to kInMemoryDeclaredSizeLimit, or a payload too short to have one
// (the in-memory path refuses that).
bool DecodesInMemory(const uint8_t* payload, uint32_t length);

// Stage one: decodes the LZMA-alone `payload` (`length` >= 13 bytes) through
// the dictionary and hands the filtered archive to `out` in order, in pieces
// of at most the dictionary size. Same success rules as DecodeLzmaStage: true
// only when exactly the declared size came out and the stream ends there.
// Every block it takes from `allocator` is released before it returns. On
// false, `out` may have received part of the data.
// A `dictionaryLimit` other than 0 caps the dictionary the decoder takes at
// that many bytes (at least 4096): the data then decodes exactly as with the
// declared dictionary as long as it refers back no further than the cap, and
// is a data error (false) where it does.
bool StreamLzmaStage(const uint8_t* payload, uint32_t length, const ByteAllocator& allocator,
                     const ByteWriter& out, uint32_t dictionaryLimit = 0);

// The input window StreamLzmaStageFrom reads the payload through.
constexpr uint32_t kStreamedInputWindow = 1u << 16;

// StreamLzmaStage for a payload of `length` bytes read through `in` (offsets
// from the payload's start) a window of kStreamedInputWindow bytes at a time,
// the window taken from `allocator`; the same verdict for the same bytes. A
// failed read is a false.
bool StreamLzmaStageFrom(const ByteReader& in, uint32_t length, const ByteAllocator& allocator,
                         const ByteWriter& out, uint32_t dictionaryLimit = 0);

// Stage two: decodes the four streams that `layout` places in the filtered
// archive (read through `in`) and hands the archive's layout.archiveSize bytes
// to `out` in order. Fixed buffers from `allocator`, released on return.
// Same success rules as DecodeBcj2Stage for every stream a BCJ2 encoder
// writes; a damaged range-coder stream can differ in the details (this
// decoder refuses a first byte other than 0, which the one-call decoder
// ignores, and does not ask for a byte past the last flag it needs, where the
// one-call decoder does). `ioFailed` is set when a failure comes from
// `out`, `in` or a refused allocation rather than from the data.
bool StreamBcj2Stage(const FilteredLayout& layout, const ByteReader& in, const ByteWriter& out,
                     const ByteAllocator& allocator, bool& ioFailed);

// Both stages: the filtered archive goes to `scratchOut` and is read back
// through `scratchIn` (the same file); the archive goes to `archiveOut`.
// Result codes as DecodePayload: kPayloadDecoded; kPayloadLzmaFailed for a
// payload shorter than 13 bytes, an LZMA failure, a refused allocation or a
// failed read or write; kPayloadBcj2Failed when the filtered archive does not
// hold the stream header and the streams it announces, or the BCJ2 data is
// bad. What was written before a failure stays written.
int32_t DecodePayloadStreamed(const uint8_t* payload, uint32_t length, const ByteWriter& scratchOut,
                              const ByteReader& scratchIn, const ByteWriter& archiveOut,
                              const ByteAllocator& allocator = SystemAllocator());
