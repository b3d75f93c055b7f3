#include "streamed_decode.h"

#include "decode_payload.h"
#include "lzma_decoder_state.h"

bool DecodesInMemory(const uint8_t* payload, uint32_t length) {
  if (length < kLzmaHeaderSize) return true;
  return ReadLe32(payload + kLzmaSizeFieldOffset) <= kInMemoryDeclaredSizeLimit;
}

namespace {

// Where stage one takes its input from: the whole payload in memory, or a
// reader filling a buffer piece by piece.
class LzmaInput {
public:
  LzmaInput(const uint8_t* data, uint32_t length) : next_(data), left_(length) {}
  LzmaInput(const ByteReader& in, uint32_t length, uint8_t* buffer, uint32_t bufferSize)
      : reader_(&in), buffer_(buffer), bufferSize_(bufferSize), unread_(length) {}

  const uint8_t* Next() const { return next_; }
  SizeT Left() const { return left_; }
  void Consume(SizeT count) {
    next_ += count;
    left_ -= count;
  }
  // With nothing left in hand, fetches the next piece. False when the reader
  // has no more, or fails.
  bool Refill() {
    if (reader_ == nullptr || unread_ == 0) return false;
    const uint32_t count = unread_ < bufferSize_ ? unread_ : bufferSize_;
    if (!reader_->read(reader_->context, offset_, buffer_, count)) return false;
    offset_ += count;
    unread_ -= count;
    next_ = buffer_;
    left_ = count;
    return true;
  }
  bool MoreToRead() const { return reader_ != nullptr && unread_ != 0; }

private:
  const uint8_t* next_ = nullptr;
  SizeT left_ = 0;
  const ByteReader* reader_ = nullptr;
  uint8_t* buffer_ = nullptr;
  uint32_t bufferSize_ = 0;
  uint64_t offset_ = 0;
  uint32_t unread_ = 0;
};

bool RunLzmaStage(const uint8_t* header, LzmaInput& input, const ByteAllocator& allocator, const ByteWriter& out,
                  uint32_t dictionaryLimit) {
  uint8_t properties[kLzmaPropertiesSize];
  for (uint32_t i = 0; i < kLzmaPropertiesSize; ++i) properties[i] = header[i];
  if (dictionaryLimit != 0 && ReadLe32(properties + 1) > dictionaryLimit) {
    // The decoder checks every distance against the dictionary size it was
    // given, so a smaller one turns a reference past it into a data error.
    WriteLe32(properties + 1, dictionaryLimit);
  }
  DecoderState state(allocator);
  if (!state.Allocate(properties)) return false;
  CLzmaDec* decoder = state.Decoder();
  LzmaDec_Init(decoder);

  const uint32_t declaredSize = ReadLe32(header + kLzmaSizeFieldOffset);
  uint32_t outputLeft = declaredSize;
  // The loop of LzmaDec_DecodeToBuf, with each stretch of the dictionary
  // handed to `out` instead of copied to a buffer: the last stretch is decoded
  // with LZMA_FINISH_END, every earlier one with LZMA_FINISH_ANY.
  for (;;) {
    if (input.Left() == 0 && input.MoreToRead() && !input.Refill()) return false;
    if (decoder->dicPos == decoder->dicBufSize) decoder->dicPos = 0;
    const SizeT start = decoder->dicPos;
    SizeT limit;
    ELzmaFinishMode mode;
    if (outputLeft > decoder->dicBufSize - start) {
      limit = decoder->dicBufSize;
      mode = LZMA_FINISH_ANY;
    } else {
      limit = start + outputLeft;
      mode = LZMA_FINISH_END;
    }
    SizeT consumed = input.Left();
    ELzmaStatus status;
    const SRes result = LzmaDec_DecodeToDic(decoder, limit, input.Next(), &consumed, mode, &status);
    input.Consume(consumed);
    const SizeT produced = decoder->dicPos - start;
    if (produced != 0 && !out.write(out.context, decoder->dic + start, static_cast<uint32_t>(produced))) {
      return false;
    }
    outputLeft -= static_cast<uint32_t>(produced);
    if (result != SZ_OK) return false;
    // A piece used up mid-symbol (or before the end check): the next one goes on.
    const bool waitsForInput = input.Left() == 0 && input.MoreToRead();
    if (outputLeft == 0) {
      if (status == LZMA_STATUS_NEEDS_MORE_INPUT && waitsForInput) continue;
      // As in DecodeLzmaStage: only the two finished states mean the stream
      // ended right at the declared size.
      return status == LZMA_STATUS_FINISHED_WITH_MARK || status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK;
    }
    // Input used up, or an end marker, before the declared size.
    if (produced == 0 && !waitsForInput) return false;
  }
}

}  // namespace

bool StreamLzmaStage(const uint8_t* payload, uint32_t length, const ByteAllocator& allocator,
                     const ByteWriter& out, uint32_t dictionaryLimit) {
  if (length < kLzmaHeaderSize) return false;
  LzmaInput input(payload + kLzmaHeaderSize, length - kLzmaHeaderSize);
  return RunLzmaStage(payload, input, allocator, out, dictionaryLimit);
}

bool StreamLzmaStageFrom(const ByteReader& in, uint32_t length, const ByteAllocator& allocator,
                         const ByteWriter& out, uint32_t dictionaryLimit) {
  if (length < kLzmaHeaderSize) return false;
  uint8_t header[kLzmaHeaderSize];
  if (!in.read(in.context, 0, header, kLzmaHeaderSize)) return false;
  void* buffer = allocator.allocate(allocator.context, kStreamedInputWindow);
  if (buffer == nullptr) return false;
  struct Release {
    const ByteAllocator& allocator;
    void* block;
    ~Release() { allocator.release(allocator.context, block); }
  } release{allocator, buffer};
  // The reader's offsets count from the payload's start; the input after the header.
  struct Shifted {
    const ByteReader& inner;
    static bool Read(void* context, uint64_t offset, uint8_t* data, uint32_t size) {
      const auto* self = static_cast<const Shifted*>(context);
      return self->inner.read(self->inner.context, offset + kLzmaHeaderSize, data, size);
    }
  } shifted{in};
  const ByteReader body{Shifted::Read, &shifted};
  LzmaInput input(body, length - kLzmaHeaderSize, static_cast<uint8_t*>(buffer), kStreamedInputWindow);
  return RunLzmaStage(header, input, allocator, out, dictionaryLimit);
}

int32_t DecodePayloadStreamed(const uint8_t* payload, uint32_t length, const ByteWriter& scratchOut,
                              const ByteReader& scratchIn, const ByteWriter& archiveOut,
                              const ByteAllocator& allocator) {
  if (!StreamLzmaStage(payload, length, allocator, scratchOut)) return kPayloadLzmaFailed;

  const uint32_t declaredSize = ReadLe32(payload + kLzmaSizeFieldOffset);
  uint8_t header[kStreamHeaderSize];
  if (declaredSize < kStreamHeaderSize) return kPayloadBcj2Failed;
  if (!scratchIn.read(scratchIn.context, 0, header, kStreamHeaderSize)) return kPayloadLzmaFailed;
  FilteredLayout layout;
  // Reads the header alone; the size only bounds the streams.
  if (!ReadFilteredLayout(header, declaredSize, layout)) return kPayloadBcj2Failed;

  bool ioFailed = false;
  if (!StreamBcj2Stage(layout, scratchIn, archiveOut, allocator, ioFailed)) {
    return ioFailed ? kPayloadLzmaFailed : kPayloadBcj2Failed;
  }
  return kPayloadDecoded;
}
