#include "payload_listing.h"

#include "bcj2_stage.h"
#include "lzma_stage.h"
#include "member_name.h"
#include "payload_layout.h"
#include "self_copy_name.h"
#include "tar_header.h"

namespace {

constexpr uint32_t kLzmaPropertiesLimit = 9 * 5 * 5;
constexpr uint32_t kMinDictionarySize = 4096;
constexpr uint64_t kProbabilityBaseCount = 1846;
constexpr uint64_t kProbabilityLiteralCount = 768;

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

const char* FaultText(MemberNameFault fault) {
  switch (fault) {
    case MemberNameFault::kEmpty: return "it is empty";
    case MemberNameFault::kRooted: return "it begins with a slash";
    case MemberNameFault::kColon: return "it holds a ':'";
    case MemberNameFault::kParentDirectory: return "it leads to a parent directory";
    case MemberNameFault::kDeviceName: return "it names a device";
    case MemberNameFault::kNone: break;
  }
  return "";
}

std::string MemoryRefusal(const PayloadMemory& memory) {
  return "this machine could not supply the memory to decode it (the stub needs " +
         std::to_string(memory.Peak()) + " bytes at its peak)";
}

// Walks the archive's headers as the stub's extraction does and stops where
// it would fail.
void ListMembers(const uint8_t* archive, uint32_t size, PayloadListing& listing) {
  uint32_t offset = 0;
  bool setupSeen = false;
  for (;;) {
    const std::string where = "member " + std::to_string(listing.members.size() + 1);
    if (size - offset < kTarBlockSize) {
      listing.damage = "the archive ends without an end marker (" + where + "'s header is missing)";
      return;
    }
    const uint8_t* block = archive + offset;
    switch (ClassifyTarBlock(block)) {
      case TarBlockKind::kEndOfArchive:
        listing.endMarker = true;
        if (!setupSeen) listing.setupProblem = "no member is named like a program (\"*.exe\")";
        return;
      case TarBlockKind::kInvalid:
        listing.damage = where + ": the header at offset " + std::to_string(offset) + " has no ustar magic";
        return;
      case TarBlockKind::kMember:
        break;
    }
    PayloadMember member;
    member.name.assign(reinterpret_cast<const char*>(block), TarNameLength(block));
    const std::string named = where + " '" + member.name + "'";
    const MemberNameFault fault = FindMemberNameFault(member.name.c_str(), member.name.size());
    if (fault != MemberNameFault::kNone) {
      listing.damage = named + ": the stub refuses this name (" + FaultText(fault) + ")";
      return;
    }
    if (member.name.find_first_of("/\\") != std::string::npos) {
      listing.damage = named + ": the stub writes every member into one directory and cannot create it";
      return;
    }
    uint32_t next = 0;
    const uint32_t dataStart = offset + kTarBlockSize;
    if (!ParseTarSize(block, member.size) || !NextTarHeaderOffset(dataStart, member.size, next)) {
      listing.damage = named + ": the size field is out of range";
      return;
    }
    if (member.size > size - dataStart) {
      listing.damage = named + ": its " + std::to_string(member.size) + " bytes run past the end of the archive";
      return;
    }
    if (!setupSeen && IsSetupProgramName(member.name)) {
      setupSeen = true;
      if (SameFileName(member.name, kSelfCopyNameNarrow)) {
        listing.setupProblem = "the setup program would be '" + member.name +
                               "', which the stub refuses: its copy of itself replaces that member";
      } else {
        listing.setupMember = listing.members.size();
      }
    }
    listing.members.push_back(std::move(member));
    if (next >= size) {
      listing.damage = "the archive ends without an end marker (after " + named + ")";
      return;
    }
    offset = next;
  }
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

  PayloadMemory memory;
  const uint64_t table = 2 * (kProbabilityBaseCount + (kProbabilityLiteralCount << (header.lc + header.lp)));
  memory.lzmaStage = uint64_t{header.declaredSize} + header.dictionarySize + table;
  listing.memory = memory;

  RefusalWatch watch(allocator);
  HeapBuffer filtered;
  if (!DecodeLzmaStage(payload, size, watch.Allocator(), filtered)) {
    listing.damage = watch.Refused() ? MemoryRefusal(memory)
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
  memory.bcj2Stage = uint64_t{header.declaredSize} + layout.archiveSize;
  listing.memory = memory;

  HeapBuffer archive;
  if (!archive.Allocate(watch.Allocator(), layout.archiveSize)) {
    listing.damage = MemoryRefusal(memory);
    return listing;
  }
  if (!DecodeBcj2Stage(filtered.Data(), layout, archive.Data())) {
    listing.damage = "its BCJ2 streams do not decode to the announced " + std::to_string(layout.archiveSize) +
                     " bytes";
    return listing;
  }
  filtered.Reset();
  ListMembers(archive.Data(), layout.archiveSize, listing);
  if (listing.Damaged()) listing.setupProblem.clear();
  return listing;
}
