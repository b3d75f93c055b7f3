/*
 * Turns a payload back into its archive in three stages and then reads the archive's tar headers.
 * The payload starts with a 13-byte header: one properties byte, a 4-byte dictionary size and an
 * 8-byte output size. LZMA decoding of the rest gives the filtered buffer, which holds five 32-bit
 * sizes and then the four BCJ2 streams back to back. Bcj2_Decode rebuilds the archive from those
 * four streams. DecodePayload922 must succeed before CheckStreamsUsedUp922 runs, because the
 * second function re-slices the buffer and sizes that the first one filled. WalkTar steps over
 * 512-byte headers and their padded data until it reaches the end marker.
 */
#include "payload_reader.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include "Bcj2.h"
#include "LzmaDec.h"
}

#include "byte_order.h"

namespace {

// Allocation callbacks for the LZMA SDK. The first argument is the allocator object itself, which
// these callbacks ignore.
void* Alloc922(void*, size_t size) { return std::malloc(size); }
void Free922(void*, void* address) { std::free(address); }
ISzAlloc kAlloc922 = {Alloc922, Free922};

// Owns one CLzmaDec. The constructor puts it in its empty state, and the destructor frees whatever
// LzmaDec_Allocate attached to it, on every return path of DecodePayload922.
class Decoder922 {
 public:
  Decoder922() { LzmaDec_Construct(&state_); }
  ~Decoder922() { LzmaDec_Free(&state_, &kAlloc922); }
  // Copying is deleted so that only one destructor ever calls LzmaDec_Free on a given state.
  Decoder922(const Decoder922&) = delete;
  Decoder922& operator=(const Decoder922&) = delete;
  CLzmaDec* get() { return &state_; }

 private:
  CLzmaDec state_;
};

struct StreamView {
  const uint8_t* data;
  size_t size;
};

// The four views are main, call, jump and range coder, in the order Bcj2_Decode takes them. The
// output size is out.size(), so the caller sizes `out` to the archive size before the call.
int RunBcj2(const StreamView (&streams)[4], std::vector<uint8_t>& out) {
  return Bcj2_Decode(streams[0].data, streams[0].size, streams[1].data, streams[1].size, streams[2].data,
                     streams[2].size, streams[3].data, streams[3].size, out.data(), out.size());
}

void Streams(const DecodedPayload& d, StreamView (&streams)[4]) {
  // The streams begin right after the 20-byte size header and lie back to back. DecodePayload922
  // has already checked that they end within `filtered`.
  const uint8_t* at = d.filtered.data() + 20;
  const uint32_t sizes[4] = {d.mainSize, d.callSize, d.jumpSize, d.rcSize};
  for (int i = 0; i < 4; ++i) {
    streams[i] = {at, sizes[i]};
    at += sizes[i];
  }
}

// Skips leading blanks and stops at the first byte that is not an octal digit or at `width`. For
// example, "0000000144 " gives 100, and a field with no digits gives 0.
uint64_t ParseOctal(const uint8_t* field, size_t width) {
  uint64_t value = 0;
  size_t i = 0;
  while (i < width && (field[i] == ' ' || field[i] == '\t')) ++i;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) value = value * 8 + (field[i] - '0');
  return value;
}

std::string FieldText(const uint8_t* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

}  // namespace

std::string DecodePayload922(const std::vector<uint8_t>& payload, DecodedPayload& d) {
  if (payload.size() < 13) return "payload shorter than 13 bytes";
  d.properties = payload[0];
  d.dictionarySize = ReadLe32(&payload[1]);
  // The 64-bit size is read as two little-endian halves: the low word at offset 5 and the high
  // word at offset 9.
  d.declaredSize = uint64_t{ReadLe32(&payload[5])} | uint64_t{ReadLe32(&payload[9])} << 32;
  // At least 20 so that the size header fits. At most 0xFFFFFFFF so that the cast to size_t below
  // keeps every bit even where size_t is 32 bits; a declared size of 0x100000000 is refused here.
  if (d.declaredSize < 20 || d.declaredSize > 0xFFFFFFFFu) return "declared size out of range";

  Decoder922 decoder;
  // The first LZMA_PROPS_SIZE bytes of the payload are the properties byte and the dictionary size
  // that the decoder needs.
  if (LzmaDec_Allocate(decoder.get(), payload.data(), LZMA_PROPS_SIZE, &kAlloc922) != SZ_OK)
    return "LzmaDec_Allocate failed";
  LzmaDec_Init(decoder.get());
  d.filtered.assign(static_cast<size_t>(d.declaredSize), 0);
  SizeT outSize = d.filtered.size();
  // The LZMA data starts after the 13-byte header. On return, inSize holds how many of these bytes
  // the decoder consumed.
  SizeT inSize = payload.size() - 13;
  ELzmaStatus status;
  const SRes res = LzmaDec_DecodeToBuf(decoder.get(), d.filtered.data(), &outSize, payload.data() + 13, &inSize,
                                       LZMA_FINISH_END, &status);
  if (res != SZ_OK) return "LZMA decoding failed with " + std::to_string(res);
  // Decoding can succeed yet stop short; with a full-length buffer, that would leave zeros at the
  // tail.
  if (outSize != d.filtered.size()) return "LZMA data ended before the declared size";
  d.lzmaInputUsed = inSize;

  const uint8_t* h = d.filtered.data();
  d.archiveSize = ReadLe32(h);
  d.mainSize = ReadLe32(h + 4);
  d.callSize = ReadLe32(h + 8);
  d.jumpSize = ReadLe32(h + 12);
  d.rcSize = ReadLe32(h + 16);
  // The sum is taken in 64 bits. As an example, four sizes of 0x40000000 give 0x100000014, which
  // is rejected here. In 32 bits the same sum would wrap to 20 and pass.
  const uint64_t streamsEnd = 20 + uint64_t{d.mainSize} + d.callSize + d.jumpSize + d.rcSize;
  if (streamsEnd > d.filtered.size()) return "streams run past the filtered archive";

  StreamView streams[4];
  Streams(d, streams);
  // Bcj2_Decode writes exactly archiveSize bytes into this buffer.
  d.archive.assign(d.archiveSize, 0);
  if (RunBcj2(streams, d.archive) != SZ_OK) return "Bcj2_Decode failed";
  return "";
}

std::string CheckStreamsUsedUp922(const DecodedPayload& d) {
  static const char* const kNames[4] = {"main", "call", "jump", "range-coder"};
  StreamView streams[4];
  Streams(d, streams);
  // One scratch buffer is reused for every trial decode, and its contents are thrown away.
  std::vector<uint8_t> scratch(d.archiveSize);
  for (int i = 0; i < 4; ++i) {
    // An empty stream cannot be shortened, so it is skipped.
    if (streams[i].size == 0) continue;
    StreamView shortened[4];
    std::memcpy(shortened, streams, sizeof streams);
    --shortened[i].size;
    // If decoding still succeeds with the stream's last byte removed, that byte was never needed.
    if (RunBcj2(shortened, scratch) == SZ_OK) return std::string("the ") + kNames[i] + " stream has bytes to spare";
  }
  return "";
}

std::string WalkTar(const std::vector<uint8_t>& archive, std::vector<TarHeader>& headers, size_t& endOffset) {
  headers.clear();
  size_t at = 0;
  for (;;) {
    // The `at > size` test comes first so that the subtraction cannot wrap. As an example, take a
    // 1000-byte archive whose first member has size 400: `at` becomes 512 + 512 = 1024, past the
    // end.
    if (at > archive.size() || archive.size() - at < 512) return "archive ends without an end marker";
    const uint8_t* block = archive.data() + at;
    // The end-marker test comes before the magic test, so a zero block ends the walk instead of
    // failing as bad magic.
    if (ReadLe32(block + 257) == 0) {
      endOffset = at;
      return "";
    }
    if (std::memcmp(block + 257, "ustar", 5) != 0) return "bad magic at offset " + std::to_string(at);
    TarHeader header;
    header.name = FieldText(block, 100);
    header.prefix = FieldText(block + 345, 155);
    header.typeflag = static_cast<char>(block[156]);
    // Eight bytes, 257 to 264, cover the magic and the version that follows it.
    header.magic.assign(reinterpret_cast<const char*>(block + 257), 8);
    header.size = ParseOctal(block + 124, 12);
    header.dataOffset = at + 512;
    // No wrap is possible here: the check at the top of the loop guarantees that dataOffset is at
    // most archive.size().
    if (header.size > archive.size() - header.dataOffset) return "member data runs past the archive";
    // The data is rounded up to whole 512-byte blocks. As an example, a size of 513 moves `at`
    // 1024 bytes past dataOffset.
    at = header.dataOffset + static_cast<size_t>((header.size + 511) / 512 * 512);
    headers.push_back(header);
  }
}
