// What serving one version of a stub needs from its file, read once with
// pread into memory of the server's own: the headers and the certificate
// table, checked, and the PE checksum. A file rewritten, cut short or removed
// while it is served then fails only its own downloads, never the process:
// nothing parses a mapping of the file (the response body is handed to the
// kernel from one, and the kernel fails a send from a page that is gone
// rather than faulting).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pe_image.h"
#include "tag_record.h"
#include "tool_error.h"

// One version of a file: rewriting a file in place keeps its inode but
// changes its size or its times (the change time even when the modification
// time is set back).
struct FileVersion {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
};
bool operator==(const FileVersion& a, const FileVersion& b);
bool operator!=(const FileVersion& a, const FileVersion& b);
bool operator<(const FileVersion& a, const FileVersion& b);
FileVersion VersionOf(const struct stat& status);

// A file that changed while it was read, or read short: trying again later
// may succeed.
class FileChanged : public ToolError {
public:
  using ToolError::ToolError;
};

// Whether a snapshot sums a file whose stored PE checksum was never filled in
// (it is then read once whole), so that tags can be planned for it.
enum class ChecksumNeed { Sum, Skip };

class StubSnapshot {
public:
  // Reads the file open at `descriptor`, which fstat found at `version` (a
  // regular file). Throws FileChanged when the file is no longer that version
  // after the reads (also when what was read is refused); ToolError, saying
  // why, for a file that is not a signed image with a reserved tag record
  // (FindTagRecord's reasons) or whose certificate table is over
  // kLargestServedTable bytes.
  StubSnapshot(int descriptor, const FileVersion& version, ChecksumNeed need);

  const FileVersion& Version() const { return version_; }
  // The longest tag text the reserved record holds.
  uint32_t Room() const { return room_; }
  // The bytes that change when the file gets `tag` (see PlanReservedTag).
  // Throws ToolError for a tag CheckTagText refuses or longer than the room,
  // and for a snapshot taken with ChecksumNeed::Skip of a file that needed
  // the sum.
  ReservedTagPatch Plan(const std::string& tag) const;
  // A strong validator for the file with `tag`: a digest of the tag, the size
  // and the fields that the signature does not cover (checksum, security
  // entry and certificate table), which with the signature's own digest pin
  // down the whole file. Quoted, ready for the ETag header. The same on every
  // server that holds the same file.
  std::string ETag(const std::string& tag) const;

  // A certificate table larger than this is refused (a signature's DER blob
  // is at most 64 KiB, and the reserved record lies in it).
  static constexpr uint32_t kLargestServedTable = 1 << 20;

private:
  // Anonymous memory, zeros until written, that only the written pages take
  // up; unmapped when it goes.
  class Zeros {
  public:
    explicit Zeros(size_t size);
    ~Zeros();
    Zeros(const Zeros&) = delete;
    Zeros& operator=(const Zeros&) = delete;
    uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }

  private:
    uint8_t* data_ = nullptr;
    size_t size_;
  };

  // Reads and checks what the constructor promises, but for the final check
  // of the version.
  void Read(int descriptor, ChecksumNeed need);

  // The file's size of zeros with the headers and the table copied in. The
  // tag tool's readers, which take a whole file, read only those parts of it.
  ByteView Image() const { return ByteView(image_->Data(), image_->Size()); }

  FileVersion version_;
  std::unique_ptr<Zeros> image_;
  uint32_t room_ = 0;
  bool checksumKnown_ = false;  // the image's CheckSum field is the file's true checksum
  std::string etagPrefix_;  // what the ETag digests before the tag
};

// The PE checksum of the first `size` bytes of the file open at `descriptor`,
// read with pread in pieces of `pieceSize` bytes (even). Throws FileChanged
// when a read comes short, ToolError when one fails.
uint32_t SumPeChecksum(int descriptor, uint64_t size, uint32_t checksumOffset, size_t pieceSize = 1 << 20);

// The snapshots of the files served, one per file version, so that each
// version is read and summed once however many requests ask for it, and a
// changed file is read again. Holds at most `capacity` versions, dropping the
// least recently used. Safe to use from many threads: a version being read is
// waited for, not read twice.
class StubCache {
public:
  explicit StubCache(size_t capacity = 64) : capacity_(capacity) {}

  // The snapshot of the regular file open at `descriptor`, whose fstat gave
  // `status`. Throws as StubSnapshot does (a refusal is remembered for the
  // version like a snapshot, except FileChanged).
  std::shared_ptr<const StubSnapshot> Get(int descriptor, const struct stat& status);

private:
  using Pending = std::shared_future<std::shared_ptr<const StubSnapshot>>;
  struct Entry {
    Pending snapshot;
    uint64_t lastUse = 0;
    uint64_t id = 0;  // which reading made it
  };

  std::mutex lock_;
  std::map<FileVersion, Entry> entries_;
  size_t capacity_;
  uint64_t uses_ = 0;
};
