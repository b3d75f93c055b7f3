// Writing an installer whose payload is not held in memory: the payload waits
// in an unnamed temporary file, and the installer is the stub's rewritten
// image with the payload copied into its gap, piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "check_record.h"
#include "payload_check.h"
#include "pe_resources.h"

// The payload, in an unnamed temporary file (created in `directory`, unlinked
// at once: nothing is left whatever happens). Nobody else can change it, so
// what was checked is what is written.
class HeldPayload {
public:
  // Throws ToolError when the file cannot be made.
  explicit HeldPayload(const std::string& directory);
  ~HeldPayload();
  HeldPayload(const HeldPayload&) = delete;
  HeldPayload& operator=(const HeldPayload&) = delete;

  // The payload's next `size` bytes. Throws ToolError when the temporary file
  // cannot be written (a full disk) or the payload would reach 4 GiB.
  void Append(const uint8_t* data, size_t size);

  // Takes the whole payload from the file at `path` (read once, in pieces;
  // `label` names it in messages). Throws ToolError when it is not a regular
  // file, cannot be read, or holds 4 GiB or more.
  void CopyFrom(const std::string& path, const std::string& label);

  uint32_t Size() const { return static_cast<uint32_t>(size_); }
  uint32_t Crc() const { return crc_.Value(); }

  // CheckPayload on the held bytes, mapped read-only; the mapping's pages are
  // dropped as the decoder moves on, so the check's memory does not grow
  // with the payload. Throws what CheckPayload throws.
  PayloadSummary Check() const;

  // Hands the payload to `consume` in order, in pieces of at most 64 KiB.
  // Throws ToolError when the temporary file cannot be read.
  template <typename Consume>
  void ForEachPiece(Consume&& consume) const;

private:
  // Reads up to `size` bytes at `offset`; returns how many (0 at the end).
  size_t ReadAt(uint64_t offset, uint8_t* data, size_t size) const;

  int descriptor_ = -1;
  std::string directory_;
  uint64_t size_ = 0;
  Crc32 crc_;
};

template <typename Consume>
void HeldPayload::ForEachPiece(Consume&& consume) const {
  uint8_t piece[1 << 16];
  for (uint64_t offset = 0; offset < size_;) {
    const size_t got = ReadAt(offset, piece, sizeof piece);
    consume(piece, got);
    offset += got;
  }
}

// The installer's bytes in order: `image` up to its gap, the payload, the
// rest of `image`. Requires image.gapSize == payload.Size().
template <typename Consume>
void ForEachInstallerPiece(const BytesWithGap& image, const HeldPayload& payload, Consume&& consume) {
  const uint8_t* bytes = image.bytes.data();
  consume(bytes, static_cast<size_t>(image.gapAt));
  payload.ForEachPiece(consume);
  consume(bytes + image.gapAt, static_cast<size_t>(image.bytes.size() - image.gapAt));
}

// Fills in the checksum of the installer that `image` and `payload` make (the
// field at `checksumOffset`, which lies before the gap), summed over the whole
// file without holding it.
void FillInstallerChecksum(BytesWithGap& image, const HeldPayload& payload, uint32_t checksumOffset);

// Writes the installer to `descriptor` (a new, empty file; `path` names it in
// messages). Throws ToolError naming `path` when a write fails.
void WriteInstaller(int descriptor, const std::string& path, const BytesWithGap& image, const HeldPayload& payload);

// Reads the file at `path` back, in pieces, and throws ToolError unless it
// holds exactly the installer that `image` and `payload` make.
void VerifyInstaller(const std::string& path, const BytesWithGap& image, const HeldPayload& payload);
