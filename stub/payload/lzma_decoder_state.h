// The LZMA SDK decoder record with its allocations routed to a ByteAllocator,
// for the two LZMA stages (into memory, and streamed through the dictionary).
#pragma once

#include "LzmaDec.h"
#include "heap_buffer.h"
#include "payload_layout.h"

namespace lzma_detail {

// Recent SDK releases hand the callbacks the ISzAlloc record as a pointer to
// const, older ones as void*; take whichever the SDK in use declares, so this
// file builds against both (the benchmark compares them).
template <typename Callback>
struct FirstParameter;
template <typename Result, typename First, typename Second>
struct FirstParameter<Result (*)(First, Second)> {
  using Type = First;
};
using AllocRecord = FirstParameter<decltype(ISzAlloc::Alloc)>::Type;

// ISzAlloc record that routes the decoder's requests to a ByteAllocator. The
// record must stay the first member: the callbacks get its address back.
struct AllocBridge {
  ISzAlloc record;
  const ByteAllocator* allocator;
};

inline const ByteAllocator& AllocatorOf(AllocRecord record) {
  return *reinterpret_cast<const AllocBridge*>(record)->allocator;
}

inline void* BridgeAlloc(AllocRecord record, size_t size) {
  const ByteAllocator& allocator = AllocatorOf(record);
  return allocator.allocate(allocator.context, size);
}

inline void BridgeFree(AllocRecord record, void* block) {
  const ByteAllocator& allocator = AllocatorOf(record);
  allocator.release(allocator.context, block);
}

// Owns the decoder's probability table and dictionary. LzmaDec_Free runs on
// every path; on a decoder that holds nothing it releases two null blocks.
class DecoderState {
public:
  explicit DecoderState(const ByteAllocator& allocator) {
    bridge_.record.Alloc = BridgeAlloc;
    bridge_.record.Free = BridgeFree;
    bridge_.allocator = &allocator;
    LzmaDec_Construct(&decoder_);
  }
  ~DecoderState() { LzmaDec_Free(&decoder_, &bridge_.record); }
  DecoderState(const DecoderState&) = delete;
  DecoderState& operator=(const DecoderState&) = delete;

  // False for a properties byte of 225 or more or a refused allocation.
  bool Allocate(const uint8_t* properties) {
    return LzmaDec_Allocate(&decoder_, properties, kLzmaPropertiesSize, &bridge_.record) == SZ_OK;
  }

  CLzmaDec* Decoder() { return &decoder_; }

private:
  AllocBridge bridge_;
  CLzmaDec decoder_;
};

}  // namespace lzma_detail

using lzma_detail::DecoderState;
