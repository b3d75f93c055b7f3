/*
 * Turns a tar archive held in memory into payload bytes. Bcj2Encode splits the archive into the
 * SDK's four BCJ2 streams, and MakeFilteredArchive joins them behind a header of sizes.
 * LzmaAloneEncode then compresses the joined data with a dictionary sized by
 * PayloadDictionarySize, after an LZMA-alone header. EncodePayload runs these steps in order,
 * checks that each size fits 32 bits, and turns any failure into a ToolError.
 */
#include "payload_encoder.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "byte_order.h"
#include "payload/payload_layout.h"
#include "tool_error.h"

extern "C" {
#include "Bcj2.h"
#include "LzmaEnc.h"
}

namespace {

// Dictionary bounds of 4 KiB and 8 MiB.
constexpr uint32_t kMinDictionary = 1u << 12;
constexpr uint32_t kMaxDictionary = 1u << 23;

// Plain malloc and free, so an allocation failure inside the SDK returns null rather than throwing
// through C frames.
void* SdkAlloc(ISzAllocPtr, size_t size) { return std::malloc(size); }
void SdkFree(ISzAllocPtr, void* address) { std::free(address); }
const ISzAlloc kSdkAlloc = {SdkAlloc, SdkFree};

// Throws std::length_error, which EncodePayload turns into a ToolError with the same text.
uint32_t CheckedSize32(size_t size) {
  if (size > std::numeric_limits<uint32_t>::max()) throw std::length_error("BCJ2 stream larger than 4 GiB");
  return static_cast<uint32_t>(size);
}

// The SDK's input stream over a memory block. `vt` must stay the first member:
// the SDK hands back a pointer to it.
struct MemoryInStream {
  ISeqInStream vt;
  const uint8_t* data;
  size_t remaining;

  static SRes Read(ISeqInStreamPtr p, void* buf, size_t* size) {
    auto* self = reinterpret_cast<MemoryInStream*>(const_cast<ISeqInStream*>(p));
    // Hands out at most what is left; an answer of zero bytes once the block is used up tells the
    // SDK the input has ended.
    size_t n = *size < self->remaining ? *size : self->remaining;
    if (n != 0) std::memcpy(buf, self->data, n);
    self->data += n;
    self->remaining -= n;
    *size = n;
    return SZ_OK;
  }
};

// The SDK's output stream appending to a vector. A failed append reports a
// short write (the SDK then fails with SZ_ERROR_WRITE) instead of letting an
// exception cross the SDK's C frames.
struct VectorOutStream {
  ISeqOutStream vt;
  std::vector<uint8_t>* out;

  static size_t Write(ISeqOutStreamPtr p, const void* buf, size_t size) {
    auto* self = reinterpret_cast<VectorOutStream*>(const_cast<ISeqOutStream*>(p));
    try {
      const auto* bytes = static_cast<const uint8_t*>(buf);
      self->out->insert(self->out->end(), bytes, bytes + size);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    return size;
  }
};

// Owns a CLzmaEncHandle.
class LzmaEncoder {
 public:
  // LzmaEnc_Create may return null. LzmaAloneEncode checks get() before use, and the destructor
  // skips a null handle.
  LzmaEncoder() : handle_(LzmaEnc_Create(&kSdkAlloc)) {}
  ~LzmaEncoder() {
    if (handle_ != nullptr) LzmaEnc_Destroy(handle_, &kSdkAlloc, &kSdkAlloc);
  }
  LzmaEncoder(const LzmaEncoder&) = delete;
  LzmaEncoder& operator=(const LzmaEncoder&) = delete;
  CLzmaEncHandle get() const { return handle_; }

 private:
  CLzmaEncHandle handle_;
};

std::string SdkErrorText(SRes res) {
  switch (res) {
    case SZ_ERROR_MEM: return "out of memory";
    case SZ_ERROR_PARAM: return "invalid LZMA settings";
    // VectorOutStream reports a short write only when appending runs out of memory, so a write
    // error here means exactly that.
    case SZ_ERROR_WRITE: return "out of memory for the compressed data";
    default: return "LZMA encoder error " + std::to_string(res);
  }
}

// Points the encoder's output window for one stream at the unused part of
// `buffer`, whose first `used` bytes are already written.
void SetOutputWindow(CBcj2Enc& enc, unsigned stream, std::vector<uint8_t>& buffer, size_t used) {
  // The window is set from an offset, not a kept pointer, because growing a buffer may move its
  // bytes.
  enc.bufs[stream] = buffer.data() + used;
  enc.lims[stream] = buffer.data() + buffer.size();
}

}  // namespace

Bcj2Streams Bcj2Encode(const uint8_t* data, size_t size) {
  Bcj2Streams streams;
  std::vector<uint8_t>* buffers[BCJ2_NUM_STREAMS] = {&streams.main, &streams.call, &streams.jump, &streams.rc};
  // Starting capacities that are enough for typical code; a full stream is
  // grown and the encoder resumed. Call and jump windows stay multiples of 4.
  streams.main.resize(size + 16);
  // For a 1000-byte archive the buffers start at main 1016, call (62 + 4) × 4 = 264, jump (31 + 4)
  // × 4 = 140 and rc 15 + 64 = 79 bytes.
  streams.call.resize((size / 16 + 4) * 4);
  streams.jump.resize((size / 32 + 4) * 4);
  streams.rc.resize(size / 64 + 64);

  CBcj2Enc enc;
  Bcj2Enc_Init(&enc);
  for (unsigned s = 0; s < BCJ2_NUM_STREAMS; ++s) SetOutputWindow(enc, s, *buffers[s], 0);
  enc.src = data;
  enc.srcLim = data + size;
  enc.finishMode = BCJ2_ENC_FINISH_MODE_END_STREAM;
  enc.fileIp64 = 0;
  Bcj2Enc_SET_FileSize(&enc, size)
  enc.relatLimit = BCJ2_ENC_RELAT_LIMIT_DEFAULT;

  for (;;) {
    Bcj2Enc_Encode(&enc);
    if (enc.state == BCJ2_ENC_STATE_FINISHED) break;
    // Otherwise the state is the index of the stream whose window is full.
    if (enc.state >= BCJ2_NUM_STREAMS) {
      // With the whole input given and END_STREAM, the encoder only stops for
      // output space; anything else is a broken SDK contract.
      throw std::logic_error("BCJ2 encoder stopped before the end of its input");
    }
    std::vector<uint8_t>& full = *buffers[enc.state];
    // The used length is taken before resize, which may move the buffer and leave enc.bufs
    // dangling.
    const size_t used = static_cast<size_t>(enc.bufs[enc.state] - full.data());
    full.resize(full.size() * 2);
    SetOutputWindow(enc, enc.state, full, used);
  }
  // Cuts each buffer down to the bytes actually written.
  for (unsigned s = 0; s < BCJ2_NUM_STREAMS; ++s)
    buffers[s]->resize(static_cast<size_t>(enc.bufs[s] - buffers[s]->data()));
  return streams;
}

std::vector<uint8_t> MakeFilteredArchive(const Bcj2Streams& streams, uint32_t archiveSize) {
  const std::vector<uint8_t>* parts[] = {&streams.main, &streams.call, &streams.jump, &streams.rc};
  size_t total = kStreamHeaderSize;
  for (const auto* part : parts) total += part->size();

  std::vector<uint8_t> filtered(kStreamHeaderSize);
  filtered.reserve(total);
  // The header holds the archive size, then the main, call, jump and rc sizes, each a
  // little-endian 32-bit word; the streams follow in that same order.
  WriteLe32(&filtered[0], archiveSize);
  for (size_t i = 0; i < 4; ++i) WriteLe32(&filtered[4 + 4 * i], CheckedSize32(parts[i]->size()));
  for (const auto* part : parts) filtered.insert(filtered.end(), part->begin(), part->end());
  return filtered;
}

std::vector<uint8_t> LzmaAloneEncode(const uint8_t* data, size_t size, const LzmaOptions& options) {
  // The SDK refuses these too, but without saying which.
  if (options.lc > 8 || options.lp > 4 || options.pb > 4) {
    throw ToolError("LZMA settings out of range: lc " + std::to_string(options.lc) + ", lp " + std::to_string(options.lp) +
            ", pb " + std::to_string(options.pb) + " (limits 8, 4, 4)");
  }
  LzmaEncoder encoder;
  if (encoder.get() == nullptr) {
    throw ToolError("out of memory for the LZMA encoder");
  }
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  // Fixed settings: level 9, 273 fast bytes and one thread. writeEndMark is 0 because the header
  // carries the exact size.
  props.level = 9;
  props.fb = 273;
  props.lc = static_cast<int>(options.lc);
  props.lp = static_cast<int>(options.lp);
  props.pb = static_cast<int>(options.pb);
  props.dictSize = options.dictionarySize;
  props.numThreads = 1;
  props.writeEndMark = 0;
  SRes res = LzmaEnc_SetProps(encoder.get(), &props);
  if (res != SZ_OK) {
    throw ToolError(SdkErrorText(res));
  }

  std::vector<uint8_t> out;
  try {
    // The header bytes are zeroed first. The properties go at its start and the 64-bit size at
    // kLzmaSizeFieldOffset; the encoder's output is appended after it.
    out.assign(kLzmaHeaderSize, 0);
    // A quarter of the input is only a starting guess; VectorOutStream grows the vector beyond it
    // as needed.
    out.reserve(kLzmaHeaderSize + size / 4 + 1024);
  } catch (const std::bad_alloc&) {
    throw ToolError("out of memory for the compressed data");
  }
  SizeT propsSize = LZMA_PROPS_SIZE;
  res = LzmaEnc_WriteProperties(encoder.get(), out.data(), &propsSize);
  if (res != SZ_OK) {
    throw ToolError(SdkErrorText(res));
  }
  const uint64_t size64 = size;
  WriteLe64(&out[kLzmaSizeFieldOffset], size64);

  MemoryInStream in{{MemoryInStream::Read}, data, size};
  VectorOutStream sink{{VectorOutStream::Write}, &out};
  res = LzmaEnc_Encode(encoder.get(), &sink.vt, &in.vt, nullptr, &kSdkAlloc, &kSdkAlloc);
  if (res != SZ_OK) throw ToolError(SdkErrorText(res));
  return out;
}

// Picks the smallest of 4 KiB, 6 KiB, 8 KiB, 12 KiB and so on (2^n and 1.5 × 2^n) that is not
// below filteredSize, capped at 8 MiB. For example, 10000 passes over 4096, 6144 and 8192 and gets
// 12288.
uint32_t PayloadDictionarySize(size_t filteredSize) {
  if (filteredSize >= kMaxDictionary) return kMaxDictionary;
  uint32_t power = kMinDictionary;
  for (;;) {
    if (power >= filteredSize) return power;
    const uint32_t oneAndHalf = power / 2 * 3;
    if (oneAndHalf >= filteredSize) return oneAndHalf;
    power *= 2;
  }
}

std::vector<uint8_t> EncodePayload(const uint8_t* archive, size_t size) {
  constexpr size_t kMax32 = std::numeric_limits<uint32_t>::max();
  if (size > kMax32) {
    throw ToolError("archive of " + std::to_string(size) + " bytes is too large: the payload records its size in 32 bits");
  }
  try {
    std::vector<uint8_t> filtered;
    {
      const Bcj2Streams streams = Bcj2Encode(archive, size);
      // rc is left out: the check requires main, call and jump together to be exactly as long as
      // the archive.
      if (streams.main.size() + streams.call.size() + streams.jump.size() != size) {
        throw ToolError("BCJ2 encoder produced inconsistent streams");
      }
      filtered = MakeFilteredArchive(streams, static_cast<uint32_t>(size));
    }
    if (filtered.size() > kMax32) {
      throw ToolError("filtered archive of " + std::to_string(filtered.size()) +
                      " bytes is too large: the stub reads only the lower 32 bits of its size");
    }
    LzmaOptions options;
    options.dictionarySize = PayloadDictionarySize(filtered.size());
    std::vector<uint8_t> payload = LzmaAloneEncode(filtered.data(), filtered.size(), options);
    if (payload.size() > kMax32) {
      throw ToolError("payload of " + std::to_string(payload.size()) + " bytes is too large for a resource");
    }
    return payload;
  } catch (const ToolError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw ToolError("out of memory while encoding an archive of " + std::to_string(size) + " bytes");
  } catch (const std::exception& e) {
    throw ToolError(e.what());
  }
}
