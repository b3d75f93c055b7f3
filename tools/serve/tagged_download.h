// One download of a stub with a tag of its own: the unchanged file, mapped,
// with the few bytes that the tag changes laid over it as it is read out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "mapped_file.h"
#include "tag_record.h"

// Why a download is refused: the HTTP status (400 or 404) and the reason.
struct DownloadRefused {
  int status;
  std::string reason;
};

// True for a name that can be served: letters, digits, '.', '_' and '-', not
// beginning with '.', at most 255 bytes (no path, no "..").
bool IsServableName(const std::string& name);

// Copies `size` bytes from `offset` of `file` as `patch` changes it into `out`.
void ReadPatched(ByteView file, const ReservedTagPatch& patch, uint64_t offset, uint8_t* out, size_t size);

class TaggedDownload {
public:
  // Opens `name` in the directory open at `directory` and plans `tag` for it.
  // Throws DownloadRefused: 404 for a name that is not servable, a file that
  // is missing, not regular (or a symbolic link), or not a signed image with
  // a reserved tag record; 400 for a tag that does not fit the record's room.
  TaggedDownload(int directory, const std::string& name, const std::string& tag);

  uint64_t Size() const { return file_->View().size(); }
  // A strong validator for these bytes: a digest of the tag, the size and the
  // fields that the signature does not cover (checksum, security entry and
  // certificate table), which with the signature's own digest pin down the
  // whole file. Quoted, ready for the ETag header. The same on every server
  // that holds the same file.
  const std::string& ETag() const { return etag_; }
  void Read(uint64_t offset, uint8_t* out, size_t size) const { ReadPatched(file_->View(), patch_, offset, out, size); }

private:
  std::unique_ptr<MappedFile> file_;
  ReservedTagPatch patch_;
  std::string etag_;
};
