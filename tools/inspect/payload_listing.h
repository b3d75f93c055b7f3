// What a payload resource holds and what decoding it takes, found the way the
// stub finds it: the stub's own decoder, and the archive walked with its
// extraction rules (WalkArchive).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive_walk.h"
#include "decode_memory.h"
#include "heap_buffer.h"
#include "streamed_decode.h"

// The LZMA-alone header of a payload.
struct PayloadHeader {
  uint8_t properties = 0;
  unsigned lc = 0, lp = 0, pb = 0;  // valid when properties < 225
  uint32_t dictionaryField = 0;     // as stored
  uint32_t dictionarySize = 0;      // as the decoder allocates it: at least 4096
  uint64_t sizeField = 0;           // the whole 64-bit size field
  uint32_t declaredSize = 0;        // its lower 32 bits, all the stub reads
};

struct PayloadListing {
  uint32_t compressedSize = 0;  // the resource's length
  std::optional<PayloadHeader> header;   // none when shorter than 13 bytes
  std::optional<DecodeMemory> memory;    // the stub's decode; none without a usable header
  std::optional<uint32_t> archiveSize;   // N, once the LZMA stage succeeded
  std::vector<PayloadMember> members;    // those the stub would write, in order
  std::optional<size_t> setupMember;     // index in `members` of the program the stub runs
  // Index in `members` of the member whose bytes the stub really starts
  // (ArchiveWalk::setupContentMember): a later member written to the setup
  // program's file under a name that Windows takes for the same.
  std::optional<size_t> setupContentMember;
  // The first member written over an earlier member's file with other
  // content (ArchiveWalk::nameClash); empty when there is none.
  std::string nameClash;
  // Why the stub would start no setup program although the archive can be
  // extracted (no member named like a program, or the first one carries the
  // self-copy's name); empty when setupMember is set or the payload is damaged.
  std::string setupProblem;
  bool endMarker = false;                // the archive's end marker was reached
  // Why the stub's run would fail on this payload, in a sentence; empty when
  // it decodes and every member up to the end marker can be written. A
  // payload without a setup program is not damaged; setupProblem tells.
  std::string damage;

  bool Damaged() const { return !damage.empty(); }
};

// Inspects the `size` bytes of a payload resource. Decodes it with the stub's
// streamed stages (StreamLzmaStage, StreamBcj2Stage) whichever path the stub
// takes for it, taking memory from `allocator` (a refused block is reported
// as such in `damage`, not as damage to the payload), and walks the archive
// with the stub's header rules, stopping where the stub's extraction would
// fail. The filtered archive goes to an unnamed scratch file in $TMPDIR (or
// /tmp; as large as the declared size); of the archive only the header blocks
// are kept. Memory so stays at the dictionary (at most 64 MiB: a payload that
// needs more is reported as not decoded), the decoder's table and the BCJ2
// windows (about 2.2 MiB), plus the listing itself, whatever the payload
// decodes to. For a payload on the stub's in-memory path the verdict is that
// of its one-call BCJ2 decoder, but for a range-coder stream cut right after
// the last byte it needs, which that decoder refuses and this one accepts.
// A scratch file that cannot be written is reported in `damage` as such.
// Never throws for any input bytes (std::bad_alloc aside).
PayloadListing InspectPayload(const uint8_t* payload, uint32_t size,
                              const ByteAllocator& allocator = SystemAllocator());
// The same for a payload read through `in` (offsets from its start), a 64 KiB
// window at a time, so that the payload itself is never held whole. A read
// that fails is reported in `damage`; a reader may instead throw, and that
// passes through.
PayloadListing InspectPayload(const ByteReader& in, uint32_t size,
                              const ByteAllocator& allocator = SystemAllocator());
