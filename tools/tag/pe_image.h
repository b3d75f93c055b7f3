// The parts of a PE file that tagging touches, as pure functions over the
// file's bytes: the headers the stub's reader depends on, the security entry,
// the certificate table's first entry and the PE checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Read-only bytes of a file held elsewhere: a whole file read into memory or
// a memory-mapped one. The readers below take it so that a large file can be
// examined without reading it; a Bytes converts to it implicitly.
class ByteView {
public:
  ByteView(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  ByteView(const Bytes& bytes) : data_(bytes.data()), size_(bytes.size()) {}  // NOLINT: implicit on purpose
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t operator[](size_t at) const { return data_[at]; }

private:
  const uint8_t* data_;
  size_t size_;
};

// Where things are in a PE32 image that the stub's reader can read.
struct PeLayout {
  uint32_t ntOffset = 0;
  uint32_t checksumOffset = 0;        // the optional header's CheckSum field
  uint32_t securityEntryOffset = 0;   // data directory 4: offset, then size
  uint32_t tableOffset = 0;           // 0 when the image is not signed
  uint32_t tableSize = 0;
};

// Reads the layout of `file`. Throws ToolError, saying why, when the file is
// not a PE image, is an AMD64 or PE32+ image (the stub reads only the 32-bit
// layout), has truncated headers or no security entry, or has a certificate
// table that lies outside the file. An unsigned image is not an error here:
// tableOffset is then 0.
PeLayout ReadPeLayout(ByteView file);

// The certificate table's first entry, checked the way the stub's reader and
// Authenticode need it.
struct SignatureEntry {
  uint32_t entryLength = 0;  // WIN_CERTIFICATE dwLength
  uint32_t blobSize = 0;     // the DER SEQUENCE: 4 header bytes and its content
};

// Checks that `layout` names a certificate table whose first entry's content
// begins with 0x30 0x82 (what the reader requires) and whose DER blob lies in
// the table. Throws ToolError for an unsigned file or any other table.
SignatureEntry ReadSignatureEntry(ByteView file, const PeLayout& layout);

// For edits that change the table's size: additionally requires one entry of
// revision 0x0200 and type 2 (PKCS#7 SignedData) whose length covers its blob
// and, rounded up to 8, is the table's size, and a table that ends the file.
// Throws ToolError otherwise.
SignatureEntry ReadSoleSignatureEntry(ByteView file, const PeLayout& layout);

// The PE checksum of `file`: 16-bit little-endian words (an odd last byte is
// padded with zero) added with end-around carry, the CheckSum field itself
// skipped, plus the file's length.
uint32_t ComputePeChecksum(ByteView file, uint32_t checksumOffset);

// The same checksum for a file read in pieces: Add each piece in file order
// (every piece but the last of an even size, so that words do not straddle
// two pieces), then Finish. The file's length is what was added.
class PeChecksumSum {
public:
  explicit PeChecksumSum(uint32_t checksumOffset) : checksumOffset_(checksumOffset) {}
  void Add(ByteView piece);
  uint32_t Finish() const;

private:
  uint32_t checksumOffset_;
  uint64_t at_ = 0;   // the file offset of the next piece
  uint64_t sum_ = 0;  // cannot overflow for a file under 4 GiB
};

// Writes the checksum of `file` into its CheckSum field.
void UpdatePeChecksum(Bytes& file, const PeLayout& layout);

// Writes a new security entry.
void SetSecurityEntry(Bytes& file, PeLayout& layout, uint32_t offset, uint32_t size);

uint32_t RoundUpTo8(uint32_t value);
