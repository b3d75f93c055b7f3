/*
 * Builds the in-memory snapshot of one version of a stub file, and the cache that shares such
 * snapshots between requests. StubCache::Get keys entries by the FileVersion taken from fstat. On
 * a miss it stores a shared future under the lock, then reads outside the lock, so concurrent
 * callers for the same version wait on that one reading. StubSnapshot reads only the DOS and NT
 * headers and the certificate table with pread into zero-filled anonymous memory. It then checks
 * fstat again, so a file rewritten during the reads raises FileChanged, which the cache forgets
 * while other refusals stay cached.
 */
#include "stub_snapshot.h"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <vector>

#include "byte_order.h"
#include "pe_checksum_update.h"
#include "pe_layout.h"

namespace {

// Tuple comparison is lexicographic in this order (device, inode, size, modification time, change
// time), which gives the strict ordering that the std::map in StubCache needs.
auto Fields(const FileVersion& v) { return std::tie(v.device, v.inode, v.size, v.modifiedNs, v.changedNs); }

// For example, tv_sec 2 and tv_nsec 5 give 2000000005.
int64_t Nanoseconds(const struct timespec& time) { return int64_t{time.tv_sec} * 1000000000 + time.tv_nsec; }

// Reads `count` bytes at `offset` of the file open at `descriptor` into `into`.
void ReadExactly(int descriptor, uint8_t* into, uint64_t offset, size_t count) {
  // pread may return fewer bytes than asked, so the pointer, offset and count advance by what came
  // back. EINTR is retried. A return of 0 means the file ended before `count` bytes, so it has
  // shrunk since fstat and FileChanged lets a later request try again.
  while (count > 0) {
    const ssize_t got = ::pread(descriptor, into, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw FileChanged(std::string("cannot read it: ") + std::strerror(errno));
    if (got == 0) throw FileChanged("it became shorter while it was read");
    into += got;
    offset += static_cast<uint64_t>(got);
    count -= static_cast<size_t>(got);
  }
}

// Throws FileChanged unless the file open at `descriptor` is still `version`.
void CheckUnchanged(int descriptor, const FileVersion& version) {
  // Uses the same descriptor, so this examines the file that was read, not whatever the path names
  // now. Any differing field counts as a change, the change time included.
  struct stat status = {};
  if (::fstat(descriptor, &status) != 0) throw FileChanged(std::string("cannot examine it: ") + std::strerror(errno));
  if (VersionOf(status) != version) throw FileChanged("it changed while it was read");
}

// SHA-256 over the prefix, then the tag. Only the first 16 of the 32 digest bytes are hex-encoded,
// giving 32 hex digits inside double quotes, 34 characters in all.
std::string Digest(const std::string& prefix, const std::string& tag) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), prefix.data(), prefix.size()) != 1 ||
      EVP_DigestUpdate(context.get(), tag.data(), tag.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &digestSize) != 1) {
    throw ToolError("OpenSSL cannot compute a SHA-256 digest");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex = "\"";
  for (size_t i = 0; i < 16; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex + "\"";
}

}  // namespace

bool operator==(const FileVersion& a, const FileVersion& b) { return Fields(a) == Fields(b); }
bool operator!=(const FileVersion& a, const FileVersion& b) { return !(a == b); }
bool operator<(const FileVersion& a, const FileVersion& b) { return Fields(a) < Fields(b); }

FileVersion VersionOf(const struct stat& status) {
  FileVersion version;
  version.device = status.st_dev;
  version.inode = status.st_ino;
  version.size = static_cast<uint64_t>(status.st_size);
  version.modifiedNs = Nanoseconds(status.st_mtim);
  version.changedNs = Nanoseconds(status.st_ctim);
  return version;
}

// Reads in pieces of `pieceSize` bytes through one reused buffer, and the last piece may be
// shorter: a size of 2.5 MiB with 1 MiB pieces reads 1 MiB, 1 MiB and then 0.5 MiB.
uint32_t SumPeChecksum(int descriptor, uint64_t size, uint32_t checksumOffset, size_t pieceSize) {
  PeChecksumSum sum(checksumOffset);
  std::vector<uint8_t> piece(pieceSize);
  for (uint64_t at = 0; at < size;) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(pieceSize, size - at));
    ReadExactly(descriptor, piece.data(), at, count);
    sum.Add(ByteView(piece.data(), count));
    at += count;
  }
  return sum.Finish();
}

// The pages are anonymous and private, with no swap reserved, so the pages never written stay
// zeros. A failed mapping becomes FileChanged, so the cache does not remember it. A size of 0
// never gets here because Read refuses empty files first.
StubSnapshot::Zeros::Zeros(size_t size) : size_(size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (data == MAP_FAILED) throw FileChanged(std::string("no memory to read it: ") + std::strerror(errno));
  data_ = static_cast<uint8_t*>(data);
}

StubSnapshot::Zeros::~Zeros() { ::munmap(data_, size_); }

StubSnapshot::StubSnapshot(int descriptor, const FileVersion& version, ChecksumNeed need) : version_(version) {
  try {
    Read(descriptor, need);
  } catch (const FileChanged&) {
    // This handler must come before the ToolError one because FileChanged derives from ToolError;
    // otherwise it would be checked against the version again.
    throw;
  } catch (const ToolError&) {
    // Bytes that changed as they were read are no reason to refuse the
    // version: FileChanged instead, which is not remembered.
    CheckUnchanged(descriptor, version_);
    throw;
  }
  // Catches a change that happened after the last read or between reads that each succeeded.
  // Afterwards the image is made read-only, because const methods only read it.
  CheckUnchanged(descriptor, version_);
  ::mprotect(image_->Data(), image_->Size(), PROT_READ);
}

void StubSnapshot::Read(int descriptor, ChecksumNeed need) {
  const FileVersion& version = version_;
  // PE size fields are 32-bit, so a file of 4 GiB or more is refused; this also keeps the cast to
  // size_t below within range.
  if (version.size == 0) throw ToolError("not a PE image (the file is empty)");
  if (version.size > UINT32_MAX) throw ToolError("the file is 4 GiB or larger, which a PE image cannot be");
  image_ = std::make_unique<Zeros>(static_cast<size_t>(version.size));
  uint8_t* const image = image_->Data();
  const uint64_t size = version.size;
  // Clamps each copy to the file's end and skips offsets past it, so a header field pointing
  // beyond the file leaves zeros. For example, with a size of 1000, copy(900, 248) reads 100
  // bytes.
  auto copy = [&](uint64_t offset, uint64_t count) {
    if (offset < size) ReadExactly(descriptor, image + offset, offset, static_cast<size_t>(std::min(count, size - offset)));
  };

  // The headers: the DOS header, then the NT headers wherever it says.
  copy(0, kPeDosHeaderSize);
  // The NT headers offset comes from the DOS header bytes just copied in. A file shorter than a
  // DOS header gets no second copy.
  if (size >= kPeDosHeaderSize) copy(ReadLe32(image + kPeNtHeadersOffsetField), kPeNtHeaders32Size);
  const PeLayout layout = ReadPeLayout(Image());
  // The limit is checked before the table is copied, which bounds the pages each version touches.
  if (layout.tableSize > kLargestServedTable) {
    throw ToolError("its certificate table is " + std::to_string(layout.tableSize) + " bytes long; at most " +
                    std::to_string(kLargestServedTable) + " are served");
  }
  copy(layout.tableOffset, layout.tableSize);
  const TagRecordInfo record = FindTagRecord(Image());
  if (record.kind == RecordKind::None) throw ToolError("the certificate table holds no tag record");
  if (record.kind == RecordKind::Appended) {
    throw ToolError("its tag record lies after the signature, not reserved inside it");
  }
  room_ = record.room;

  // What the ETag digests, as the file holds it.
  uint8_t sizeBytes[8];
  // The ETag prefix is the 8-byte little-endian size, the 4-byte CheckSum field, the 8-byte
  // security entry and then the table. It is built before the CheckSum rewrite below, so it
  // reflects the bytes the file actually holds.
  WriteLe64(sizeBytes, size);
  etagPrefix_.assign(reinterpret_cast<const char*>(sizeBytes), sizeof(sizeBytes));
  etagPrefix_.append(reinterpret_cast<const char*>(image + layout.checksumOffset), 4);
  etagPrefix_.append(reinterpret_cast<const char*>(image + layout.securityEntryOffset), 8);
  etagPrefix_.append(reinterpret_cast<const char*>(image + layout.tableOffset), layout.tableSize);

  // A stored checksum that cannot be one (never filled in) would make
  // planning sum the whole image, whose unread parts are zeros here: the
  // file's true sum goes into the image's CheckSum field instead.
  const uint32_t stored = ReadLe32(image + layout.checksumOffset);
  // Asking UpdatedPeChecksum for a change of zero bytes tests only whether the stored value can be
  // updated; an empty result marks it unusable.
  checksumKnown_ = UpdatedPeChecksum(stored, size, layout.checksumOffset, 0, nullptr, nullptr, 0).has_value();
  // With ChecksumNeed::Skip the flag stays false, and Plan then refuses every tag.
  if (!checksumKnown_ && need == ChecksumNeed::Sum) {
    WriteLe32(image + layout.checksumOffset, SumPeChecksum(descriptor, size, layout.checksumOffset));
    checksumKnown_ = true;
  }
}

// PlanReservedTag sees only the headers and the table with zeros elsewhere, which is why it relies
// on a usable CheckSum field.
ReservedTagPatch StubSnapshot::Plan(const std::string& tag) const {
  if (!checksumKnown_) throw ToolError("the file's stored checksum was never filled in and it was not summed");
  std::optional<ReservedTagPatch> patch = PlanReservedTag(Image(), tag);
  if (!patch) throw ToolError("the certificate table holds no reserved tag record");
  return *patch;
}

std::string StubSnapshot::ETag(const std::string& tag) const { return Digest(etagPrefix_, tag); }

std::shared_ptr<const StubSnapshot> StubCache::Get(int descriptor, const struct stat& status) {
  const FileVersion version = VersionOf(status);
  std::promise<std::shared_ptr<const StubSnapshot>> reading;
  Pending pending;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(version);
    if (found != entries_.end()) {
      // A hit moves the entry's lastUse to a fresh counter value, which marks it most recently
      // used.
      found->second.lastUse = ++uses_;
      pending = found->second.snapshot;
    } else {
      // Evicts by a linear scan for the smallest lastUse. The empty() guard stops the loop for a
      // capacity of 0: the cache then holds one entry, evicted on the next miss.
      while (!entries_.empty() && entries_.size() >= capacity_) {
        const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
          return a.second.lastUse < b.second.lastUse;
        });
        entries_.erase(oldest);
      }
      // `id` and `lastUse` share one counter. The id lets the failure path below tell this
      // reading's entry from a later one for the same version, made after eviction.
      id = ++uses_;
      // The future goes into the map before the reading starts, so concurrent callers for this
      // version find it and wait instead of reading.
      entries_[version] = Entry{reading.get_future().share(), id, id};
    }
  }
  // Waits outside the lock. get() rethrows a stored refusal, so a refused version is not read
  // again.
  if (pending.valid()) return pending.get();

  try {
    auto snapshot = std::make_shared<const StubSnapshot>(descriptor, version, ChecksumNeed::Sum);
    reading.set_value(snapshot);
    return snapshot;
  } catch (const FileChanged&) {
    reading.set_exception(std::current_exception());
    // Not remembered: the next request reads the file again.
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(version);
    if (found != entries_.end() && found->second.id == id) entries_.erase(found);
    throw;
  } catch (...) {
    reading.set_exception(std::current_exception());
    throw;
  }
}
