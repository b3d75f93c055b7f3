// One download of a stub with a tag of its own: the unchanged file, mapped,
// and the few bytes that the tag changes, sent as one gathered write. What the
// download needs to know of the file comes from a snapshot (stub_snapshot.h),
// never from the mapping, which only the kernel reads: a file cut short while
// it is sent fails the send (the connection is closed, or idles until the
// server's timeout), not the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mapped_file.h"
#include "serve_config.h"
#include "stub_snapshot.h"
#include "tag_record.h"

// Why a download is refused: the HTTP status (400, 404 or 503) and the reason.
struct DownloadRefused {
  int status;
  std::string reason;
};

// True for a name that can be served: letters, digits, '.', '_' and '-', not
// beginning with '.', at most 255 bytes (no path, no "..").
bool IsServableName(const std::string& name);

// True when the path of the raw (not yet percent-decoded) request target
// `target` holds an encoded NUL ("%00"), which decoding would make the end of
// the name.
bool PathEncodesNul(const char* target);

// Throws ToolError "WHERE: reason" (WHERE: the last fixed setting) when the
// fixed keys alone make a tag longer than the reserved room of a stub in the
// directory open at `directory`: every download of it would be refused.
// Files that are not servable stubs are passed over.
void CheckFixedTagFits(const ServeConfig& config, int directory);

// A run of bytes of a response, held elsewhere.
struct Piece {
  const uint8_t* data;
  size_t size;
};

// The `length` bytes from `first` of `file` as `patch` changes it, as runs of
// the unchanged file and of the patch's new bytes, in order. `checksum` holds
// the patch's new checksum as its four file bytes. The pieces point into
// `file`, `patch` and `checksum`, which must outlive them.
std::vector<Piece> PatchedPieces(ByteView file, const ReservedTagPatch& patch, const uint8_t (&checksum)[4],
                                 uint64_t first, uint64_t length);

class TaggedDownload {
public:
  // Opens `name` in the directory open at `directory` and plans `tag` for it
  // from the file's snapshot in `cache`. Throws DownloadRefused: 404 for a
  // name that is not servable, a file that is missing, not regular (or a
  // symbolic link), or not a signed image with a reserved tag record; 400 for
  // a tag that does not fit the record's room; 503 for a file that changed
  // while it was read.
  TaggedDownload(StubCache& cache, int directory, const std::string& name, const std::string& tag);

  uint64_t Size() const { return file_->View().size(); }
  // The snapshot's ETag for this tag (see StubSnapshot::ETag).
  const std::string& ETag() const { return etag_; }
  // The bytes from `first` on, `length` of them; valid while this lives.
  std::vector<Piece> Pieces(uint64_t first, uint64_t length) const {
    return PatchedPieces(file_->View(), patch_, checksum_, first, length);
  }

private:
  std::unique_ptr<MappedFile> file_;
  ReservedTagPatch patch_;
  uint8_t checksum_[4] = {};
  std::string etag_;
};
