#include "payload_listing.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "payload_layout.h"
#include "scratch_file.h"
#include "streamed_decode.h"
#include "tar_header.h"
#include "tool_error.h"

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
         std::to_string(memory.Peak()) + " bytes at its peak)";
}

// The archive's header blocks, collected while the BCJ2 stage hands the
// archive over in order: only the blocks on the chain of headers that
// WalkArchive follows (each member's header, then the one after its data),
// so that the walk runs on them afterwards without the archive being kept.
// Each member's data on the chain is hashed (SHA-256) as it passes, so that
// the walk can tell whether two members carry the same bytes.
class HeaderBlocks {
public:
  using Block = std::array<uint8_t, kTarBlockSize>;
  using Digest = std::array<uint8_t, SHA256_DIGEST_LENGTH>;

  HeaderBlocks() : hash_(EVP_MD_CTX_new()) {
    if (hash_ == nullptr) throw ToolError("out of memory for a SHA-256 context");
  }
  ~HeaderBlocks() { EVP_MD_CTX_free(hash_); }
  HeaderBlocks(const HeaderBlocks&) = delete;
  HeaderBlocks& operator=(const HeaderBlocks&) = delete;

  ByteWriter Writer() { return ByteWriter{Take, this}; }

  // True when both members' data passed whole and hash alike; a member cut
  // short by the archive's end compares unequal, as the walk's own reading
  // would.
  bool SameData(const PayloadMember& a, const PayloadMember& b) const {
    if (a.size != b.size) return false;
    const auto one = digests_.find(a.dataOffset);
    const auto other = digests_.find(b.dataOffset);
    return one != digests_.end() && other != digests_.end() && one->second == other->second;
  }

  // The block at `offset`, as WalkArchive reads it. The walk reads only
  // blocks of the chain inside the archive, all collected; any other reads
  // as a block without ustar magic.
  void Read(uint32_t offset, uint8_t* block) const {
    const auto found = blocks_.find(offset);
    if (found == blocks_.end()) {
      std::memset(block, 0xFF, kTarBlockSize);
    } else {
      std::memcpy(block, found->second.data(), kTarBlockSize);
    }
  }

private:
  static bool Take(void* context, const uint8_t* data, uint32_t size) {
    static_cast<HeaderBlocks*>(context)->Add(data, size);
    return true;
  }

  void Add(const uint8_t* data, uint32_t size) {
    while (size != 0) {
      uint32_t step;
      if (!chainGoesOn_) {
        step = size;
      } else if (position_ < next_) {
        step = static_cast<uint32_t>(std::min<uint64_t>(size, next_ - position_));
        Hash(data, step);
      } else {
        step = static_cast<uint32_t>(std::min<uint64_t>(size, kTarBlockSize - filled_));
        std::memcpy(pending_.data() + filled_, data, step);
        filled_ += step;
      }
      data += step;
      size -= step;
      position_ += step;
      if (filled_ == kTarBlockSize) {
        filled_ = 0;
        blocks_[static_cast<uint32_t>(next_)] = pending_;
        Follow();
      }
    }
  }

  // Moves `next_` to the header after the member whose header was just
  // collected, by the walk's own rules; the chain ends where the walk stops.
  void Follow() {
    uint32_t memberSize = 0, following = 0;
    const uint64_t dataStart = next_ + kTarBlockSize;
    chainGoesOn_ = ClassifyTarBlock(pending_.data()) == TarBlockKind::kMember && dataStart <= UINT32_MAX &&
                   ParseTarSize(pending_.data(), memberSize) &&
                   NextTarHeaderOffset(static_cast<uint32_t>(dataStart), memberSize, following) &&
                   following > next_;
    next_ = following;
    if (chainGoesOn_) StartData(dataStart, memberSize);
  }

  // Begins the digest of the member data at [start, start + size). These run
  // inside the decoder's callback and throw nothing: a digest that fails is
  // left out, and its member compares unequal.
  void StartData(uint64_t start, uint32_t size) {
    dataStart_ = start;
    dataEnd_ = start + size;
    hashing_ = EVP_DigestInit_ex(hash_, EVP_sha256(), nullptr) == 1;
    if (size == 0) FinishData();
  }

  // Hashes the part of the `size` bytes that begin at position_ that lies in
  // the current member's data.
  void Hash(const uint8_t* data, uint32_t size) {
    if (!hashing_) return;
    const uint64_t begin = std::max<uint64_t>(position_, dataStart_);
    const uint64_t end = std::min<uint64_t>(position_ + size, dataEnd_);
    if (begin < end && EVP_DigestUpdate(hash_, data + (begin - position_), end - begin) != 1) hashing_ = false;
    if (position_ + size >= dataEnd_) FinishData();
  }

  void FinishData() {
    if (!hashing_) return;
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(hash_, digest.data(), &length) == 1) digests_[static_cast<uint32_t>(dataStart_)] = digest;
    hashing_ = false;
  }

  uint64_t position_ = 0;  // archive bytes seen so far
  bool chainGoesOn_ = true;
  uint64_t next_ = 0;  // where the next header of the chain begins
  Block pending_{};
  size_t filled_ = 0;
  std::map<uint32_t, Block> blocks_;
  EVP_MD_CTX* hash_;
  bool hashing_ = false;
  uint64_t dataStart_ = 0, dataEnd_ = 0;  // the data being hashed
  std::map<uint32_t, Digest> digests_;    // by data offset, for each member passed whole
};

// Inspection never decodes with a larger dictionary than this: a payload's
// header can ask for up to 4 GiB. stubkit payload writes at most 8 MiB, and
// common LZMA settings stay within it.
constexpr uint32_t kDictionaryLimit = 64u << 20;

}  // namespace

PayloadListing InspectPayload(const uint8_t* payload, uint32_t size, const ByteAllocator& allocator) {
  struct Memory {
    const uint8_t* bytes;
    uint32_t size;
    static bool Read(void* context, uint64_t offset, uint8_t* data, uint32_t count) {
      const auto* self = static_cast<const Memory*>(context);
      if (offset > self->size || count > self->size - offset) return false;
      std::memcpy(data, self->bytes + offset, count);
      return true;
    }
  } memory{payload, size};
  return InspectPayload(ByteReader{Memory::Read, &memory}, size, allocator);
}

PayloadListing InspectPayload(const ByteReader& in, uint32_t size, const ByteAllocator& allocator) {
  PayloadListing listing;
  listing.compressedSize = size;
  if (size < kLzmaHeaderSize) {
    listing.damage = "it is " + std::to_string(size) + " bytes long, shorter than its 13-byte header";
    return listing;
  }
  uint8_t payload[kLzmaHeaderSize];
  if (!in.read(in.context, 0, payload, kLzmaHeaderSize)) {
    listing.damage = "its header could not be read";
    return listing;
  }
  const PayloadHeader header = ReadHeader(payload);
  listing.header = header;
  if (header.properties >= kLzmaPropertiesLimit) {
    listing.damage = "its LZMA properties byte " + std::to_string(header.properties) + " is not below 225";
    return listing;
  }

  listing.memory = PayloadDecodeMemory(payload, size);

  // Decoded with the stub's streamed stages whatever path the stub takes, so
  // that memory stays at the dictionary (capped) and fixed windows: the
  // filtered archive goes to a scratch file, and of the archive only the
  // header blocks are kept.
  std::unique_ptr<ScratchFile> scratch;
  try {
    scratch = std::make_unique<ScratchFile>();
  } catch (const ToolError& error) {
    listing.damage = std::string("not decoded: ") + error.what();
    return listing;
  }
  RefusalWatch watch(allocator);
  // No reference reaches back past the start of the data, so a dictionary of
  // the declared size decodes exactly what a larger one does.
  const uint32_t dictionary = std::min(kDictionaryLimit, std::max(header.declaredSize, kMinDictionarySize));
  if (!StreamLzmaStageFrom(in, size, watch.Allocator(), scratch->Writer(), dictionary)) {
    if (!scratch->Failure().empty()) {
      listing.damage = "not decoded: " + scratch->Failure();
    } else if (watch.Refused()) {
      listing.damage = MemoryRefusal(*listing.memory);
    } else if (header.dictionarySize > kDictionaryLimit && header.declaredSize > kDictionaryLimit) {
      listing.damage = "its LZMA data does not decode with a dictionary of " + std::to_string(kDictionaryLimit) +
                       " bytes, the most this inspection uses: it is damaged, or refers back further (its header "
                       "asks for " + std::to_string(header.dictionarySize) + " bytes)";
    } else {
      listing.damage = "its LZMA data does not decode to exactly the declared " +
                       std::to_string(header.declaredSize) + " bytes";
    }
    return listing;
  }
  uint8_t streamHeader[kStreamHeaderSize];
  FilteredLayout layout;
  if (header.declaredSize < kStreamHeaderSize ||
      !scratch->Reader().read(scratch->Reader().context, 0, streamHeader, kStreamHeaderSize) ||
      !ReadFilteredLayout(streamHeader, header.declaredSize, layout)) {
    listing.damage = !scratch->Failure().empty()
                         ? "not decoded: " + scratch->Failure()
                         : "the decoded data's stream header announces more than the " +
                               std::to_string(header.declaredSize) + " bytes decoded";
    return listing;
  }
  listing.archiveSize = layout.archiveSize;
  listing.memory = PayloadDecodeMemory(payload, size, layout.archiveSize);

  // On the stub's in-memory path its one-call BCJ2 decoder ignores the range
  // coder's first byte, which the streamed decoder requires to be 0: read as 0.
  struct RangeCoderFirstByte {
    ByteReader inner;
    uint64_t offset;
    bool zero;
    static bool Read(void* context, uint64_t at, uint8_t* data, uint32_t count) {
      const auto* self = static_cast<const RangeCoderFirstByte*>(context);
      if (!self->inner.read(self->inner.context, at, data, count)) return false;
      if (self->zero && at <= self->offset && self->offset - at < count) data[self->offset - at] = 0;
      return true;
    }
  } rangeCoder{scratch->Reader(), layout.streamOffset[3], listing.memory->inMemory};

  HeaderBlocks blocks;
  bool ioFailed = false;
  if (!StreamBcj2Stage(layout, ByteReader{RangeCoderFirstByte::Read, &rangeCoder}, blocks.Writer(),
                       watch.Allocator(), ioFailed)) {
    if (!scratch->Failure().empty()) {
      listing.damage = "not decoded: " + scratch->Failure();
    } else if (watch.Refused()) {
      listing.damage = MemoryRefusal(*listing.memory);
    } else {
      listing.damage = "its BCJ2 streams do not decode to the announced " + std::to_string(layout.archiveSize) +
                       " bytes";
    }
    return listing;
  }
  scratch.reset();
  ArchiveWalk walk = WalkArchive(
      layout.archiveSize, [&blocks](uint32_t offset, uint8_t* block) { blocks.Read(offset, block); },
      [&blocks](const PayloadMember& a, const PayloadMember& b) { return blocks.SameData(a, b); });
  listing.members = std::move(walk.members);
  listing.setupMember = walk.setupMember;
  listing.setupContentMember = walk.setupContentMember;
  listing.nameClash = std::move(walk.nameClash);
  listing.setupProblem = std::move(walk.setupProblem);
  listing.endMarker = walk.endMarker;
  listing.damage = std::move(walk.damage);
  return listing;
}
