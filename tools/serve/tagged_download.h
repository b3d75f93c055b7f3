// One download of a stub with a tag of its own: the unchanged file, read with
// pread as the response is sent, and the few bytes that the tag changes laid
// over it. What the download needs to know of the file comes from a snapshot
// (stub_snapshot.h); a file that changes while it is sent ends its downloads
// with an error, so every body is one version of the file, whole or cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "descriptor.h"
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

// Writes over `count` bytes of a file that begin at its offset `first`, held
// at `bytes`, what `patch` changes in them: its new record bytes, and
// `checksum` (the patch's new checksum as its four file bytes).
void LayPatchOver(uint8_t* bytes, uint64_t first, size_t count, const ReservedTagPatch& patch,
                  const uint8_t (&checksum)[4]);

class TaggedDownload {
public:
  // Opens `name` in the directory open at `directory` and plans `tag` for it
  // from the file's snapshot in `cache`. Throws DownloadRefused: 404 for a
  // name that is not servable, a file that is missing, not regular (or a
  // symbolic link), or not a signed image with a reserved tag record; 400 for
  // a tag that does not fit the record's room; 503 for a file that changed
  // while it was read.
  TaggedDownload(StubCache& cache, int directory, const std::string& name, const std::string& tag);

  uint64_t Size() const { return snapshot_->Version().size; }
  // The snapshot's ETag for this tag (see StubSnapshot::ETag).
  const std::string& ETag() const { return etag_; }
  // Copies the tagged file's bytes from `first` on into `into`, `count` of
  // them (no more than remain). Throws FileChanged when the file is no longer
  // the version planned for (rewritten, cut short or grown).
  void Read(uint64_t first, uint8_t* into, size_t count) const;

private:
  Descriptor file_;
  std::shared_ptr<const StubSnapshot> snapshot_;
  ReservedTagPatch patch_;
  uint8_t checksum_[4] = {};
  std::string etag_;
};
