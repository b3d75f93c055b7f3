#include "payload_listing.h"

#include <cstring>

#include "bcj2_stage.h"
#include "lzma_stage.h"
#include "payload_layout.h"
#include "tar_header.h"

namespace {

constexpr uint32_t kLzmaPropertiesLimit = 9 * 5 * 5;
constexpr uint32_t kMinDictionarySize = 4096;

// Forwards to another allocator and remembers whether it ever said no, so a
// refused block is not mistaken for damaged data.
class RefusalWatch {
public:
  explicit RefusalWatch(const ByteAllocator& inner) : inner_(inner), allocator_{Allocate, Release, this} {}
  const ByteAllocator& Allocator() const { return allocator_; }
  bool Refused() const { return refused_; }

private:
  static void* Allocate(void* context, size_t size) {
    auto* self = static_cast<RefusalWatch*>(context);
    void* block = self->inner_.allocate(self->inner_.context, size);
    if (block == nullptr) self->refused_ = true;
    return block;
  }
  static void Release(void* context, void* block) {
    auto* self = static_cast<RefusalWatch*>(context);
    self->inner_.release(self->inner_.context, block);
  }

  const ByteAllocator& inner_;
  ByteAllocator allocator_;
  bool refused_ = false;
};

PayloadHeader ReadHeader(const uint8_t* payload) {
  PayloadHeader header;
  header.properties = payload[0];
  header.lc = header.properties % 9;
  header.lp = header.properties / 9 % 5;
  header.pb = header.properties / 45;
  header.dictionaryField = ReadLe32(payload + 1);
  header.dictionarySize = header.dictionaryField < kMinDictionarySize ? kMinDictionarySize : header.dictionaryField;
  header.sizeField = ReadLe64(payload + kLzmaSizeFieldOffset);
  header.declaredSize = static_cast<uint32_t>(header.sizeField);
  return header;
}

std::string MemoryRefusal(const DecodeMemory& memory) {
  return "this machine could not supply the memory to decode it (the stub needs " +
         std::to_string(memory.Peak()) + " bytes at its peak" +
         (memory.inMemory ? "" : "; this inspection decodes in memory and needs more") + ")";
}

}  // namespace

PayloadListing InspectPayload(const uint8_t* payload, uint32_t size, const ByteAllocator& allocator) {
  PayloadListing listing;
  listing.compressedSize = size;
  if (size < kLzmaHeaderSize) {
    listing.damage = "it is " + std::to_string(size) + " bytes long, shorter than its 13-byte header";
    return listing;
  }
  const PayloadHeader header = ReadHeader(payload);
  listing.header = header;
  if (header.properties >= kLzmaPropertiesLimit) {
    listing.damage = "its LZMA properties byte " + std::to_string(header.properties) + " is not below 225";
    return listing;
  }

  listing.memory = PayloadDecodeMemory(payload, size);

  RefusalWatch watch(allocator);
  HeapBuffer filtered;
  if (!DecodeLzmaStage(payload, size, watch.Allocator(), filtered)) {
    listing.damage = watch.Refused() ? MemoryRefusal(*listing.memory)
                                     : "its LZMA data does not decode to exactly the declared " +
                                           std::to_string(header.declaredSize) + " bytes";
    return listing;
  }
  FilteredLayout layout;
  if (!ReadFilteredLayout(filtered.Data(), static_cast<uint32_t>(filtered.Size()), layout)) {
    listing.damage = "the decoded data's stream header announces more than the " +
                     std::to_string(filtered.Size()) + " bytes decoded";
    return listing;
  }
  listing.archiveSize = layout.archiveSize;
  listing.memory = PayloadDecodeMemory(payload, size, layout.archiveSize);

  HeapBuffer archive;
  if (!archive.Allocate(watch.Allocator(), layout.archiveSize)) {
    listing.damage = MemoryRefusal(*listing.memory);
    return listing;
  }
  if (!DecodeBcj2Stage(filtered.Data(), layout, archive.Data())) {
    listing.damage = "its BCJ2 streams do not decode to the announced " + std::to_string(layout.archiveSize) +
                     " bytes";
    return listing;
  }
  filtered.Reset();
  ArchiveWalk walk = WalkArchive(layout.archiveSize, [&archive](uint32_t offset, uint8_t* block) {
    std::memcpy(block, archive.Data() + offset, kTarBlockSize);
  });
  listing.members = std::move(walk.members);
  listing.setupMember = walk.setupMember;
  listing.setupContentMember = walk.setupContentMember;
  listing.nameClash = std::move(walk.nameClash);
  listing.setupProblem = std::move(walk.setupProblem);
  listing.endMarker = walk.endMarker;
  listing.damage = std::move(walk.damage);
  return listing;
}
