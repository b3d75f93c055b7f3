// An unnamed temporary file for the streamed payload decode: written in
// order, read back at offsets, gone from the disk once closed (or at once,
// where the file system makes unnamed files).
#pragma once

#include <cstdint>
#include <string>

#include "descriptor.h"
#include "streamed_decode.h"

class ScratchFile {
public:
  // Creates the file in $TMPDIR, or /tmp. Throws ToolError naming the
  // directory when it cannot.
  ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Appends to the file / reads at an offset, for the decoder's stages; each
  // returns false (and keeps the reason, see Failure) when the system fails
  // or the file is shorter than the read.
  ByteWriter Writer() { return ByteWriter{Append, this}; }
  ByteReader Reader() { return ByteReader{ReadAt, this}; }
  // Why the first read or write failed, naming the directory; empty when none did.
  const std::string& Failure() const { return failure_; }

private:
  static bool Append(void* context, const uint8_t* data, uint32_t size);
  static bool ReadAt(void* context, uint64_t offset, uint8_t* data, uint32_t size);
  bool Fail(const char* what);

  std::string directory_;
  Descriptor file_;
  uint64_t size_ = 0;
  std::string failure_;
};
