/*
 * Checks and edits the PE32 structures that tagging depends on, working on raw file bytes given as
 * a ByteView or Bytes. ReadPeLayout validates the headers and finds the checksum field, the
 * security entry and the certificate table. Its PeLayout feeds ReadSignatureEntry, or the stricter
 * ReadSoleSignatureEntry, which check the table's first entry. PeChecksumSum sums the file in
 * pieces; ComputePeChecksum and UpdatePeChecksum use it in one pass. SetSecurityEntry rewrites the
 * security entry in the bytes and in the layout together, so later checksum or table work sees
 * both agree.
 */
#include "pe_image.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "byte_order.h"
#include "pe_layout.h"
#include "tool_error.h"

namespace {

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%X", value);
  return text;
}

// Summed in 64 bits, so an offset and length each near UINT32_MAX cannot wrap past the limit.
bool EndsWithin(uint64_t offset, uint64_t length, uint64_t limit) { return offset + length <= limit; }

}  // namespace

uint32_t RoundUpTo8(uint32_t value) { return (value + 7u) & ~7u; }

PeLayout ReadPeLayout(ByteView file) {
  if (file.size() < kPeDosHeaderSize || file[0] != 'M' || file[1] != 'Z') throw ToolError("not a PE image (no MZ header)");
  // Past this check every offset and size read from the file fits the uint32_t fields of PeLayout.
  if (file.size() > UINT32_MAX) throw ToolError("the file is 4 GiB or larger, which a PE image cannot be");
  PeLayout layout;
  layout.ntOffset = ReadLe32(file.data() + kPeNtHeadersOffsetField);
  // The field reads below, all at nt plus a fixed offset, rely on this range check.
  if (!EndsWithin(layout.ntOffset, kPeNtHeaders32Size, file.size())) {
    throw ToolError("not a PE image (the NT headers at " + Hex(layout.ntOffset) + " lie past the end of the file)");
  }
  const uint32_t nt = layout.ntOffset;
  if (file[nt] != 'P' || file[nt + 1] != 'E' || file[nt + 2] != 0 || file[nt + 3] != 0) {
    throw ToolError("not a PE image (no PE signature)");
  }
  if (ReadLe16(file.data() + nt + kPeMachineField) == kPeMachineAmd64) {
    throw ToolError("an AMD64 image: the stub's tag reader ignores 64-bit images, so a tag would never be read");
  }
  const uint16_t magic = ReadLe16(file.data() + nt + kPeMagicField);
  if (magic != kPe32Magic) {
    throw ToolError("not a PE32 image (optional header magic " + Hex(magic) +
                   "): the stub's tag reader reads only the 32-bit header layout");
  }
  // The count must exceed the security entry's index, or that entry is not in the directory.
  if (ReadLe32(file.data() + nt + kPeDirectoryCountField) <= kPeDirectorySecurity) {
    throw ToolError("the image's data directory has no security entry");
  }
  layout.checksumOffset = nt + kPeChecksumField;
  layout.securityEntryOffset = nt + kPeSecurityEntryField;
  layout.tableOffset = ReadLe32(file.data() + layout.securityEntryOffset);
  layout.tableSize = ReadLe32(file.data() + layout.securityEntryOffset + 4);
  // A zero offset means unsigned and is not bounds-checked; any other table must end within the
  // file.
  if (layout.tableOffset != 0 && !EndsWithin(layout.tableOffset, layout.tableSize, file.size())) {
    throw ToolError("the certificate table (" + std::to_string(layout.tableSize) + " bytes at " +
                   Hex(layout.tableOffset) + ") runs past the end of the file");
  }
  return layout;
}

SignatureEntry ReadSignatureEntry(ByteView file, const PeLayout& layout) {
  if (layout.tableOffset == 0) {
    throw ToolError("the file is not signed (it has no certificate table): sign it first, then tag it");
  }
  const uint32_t table = layout.tableOffset;
  // The header plus four bytes lets the 30 82 tag and its two length bytes be read inside the
  // table.
  if (layout.tableSize < kPeCertificateHeaderSize + 4) {
    throw ToolError("the certificate table is " + std::to_string(layout.tableSize) +
                    " bytes long, too short for a signature");
  }
  const uint32_t content = table + kPeCertificateHeaderSize;
  if (file[content] != 0x30 || file[content + 1] != 0x82) {
    throw ToolError("the signature does not begin with 30 82 (a DER SEQUENCE with a two-byte length), "
                   "so the stub's reader would not look at this certificate table");
  }
  SignatureEntry entry;
  entry.entryLength = ReadLe32(file.data() + table);
  // The DER length is big-endian and excludes its four header bytes: 30 82 05 A0 gives 4 + 0x5A0 =
  // 1444.
  entry.blobSize = 4 + uint32_t{ReadBe16(file.data() + content + 2)};
  if (kPeCertificateHeaderSize + entry.blobSize > layout.tableSize) {
    throw ToolError("the signature's DER length runs past the certificate table");
  }
  return entry;
}

SignatureEntry ReadSoleSignatureEntry(ByteView file, const PeLayout& layout) {
  const SignatureEntry entry = ReadSignatureEntry(file, layout);
  const uint32_t table = layout.tableOffset;
  // Revision is at table + 4 and type at table + 6, right after the 32-bit dwLength.
  if (ReadLe16(file.data() + table + 4) != kPeCertificateRevision ||
      ReadLe16(file.data() + table + 6) != kPeCertificateTypePkcsSignedData) {
    throw ToolError("the certificate table's first entry is not a PKCS#7 signature (revision 0x0200, type 2)");
  }
  if (entry.entryLength < kPeCertificateHeaderSize + entry.blobSize || entry.entryLength > layout.tableSize) {
    throw ToolError("the certificate entry's length (" + std::to_string(entry.entryLength) +
                   ") does not fit its signature and the table");
  }
  // An entry of 1452 bytes rounds up to 1456, which must be exactly the table's size.
  if (RoundUpTo8(entry.entryLength) != layout.tableSize) {
    throw ToolError("the certificate table holds more than one entry (or trailing bytes); "
                   "only a table with a single signature entry can be resized");
  }
  for (uint32_t at = table + entry.entryLength; at < table + layout.tableSize; ++at) {
    if (file[at] != 0) throw ToolError("the certificate table's padding after its entry is not zero");
  }
  // Widened so that table + tableSize cannot wrap before it is compared with the file size.
  if (static_cast<uint64_t>(table) + layout.tableSize != file.size()) {
    throw ToolError("data follows the certificate table, so the table cannot grow or shrink");
  }
  return entry;
}

uint32_t ComputePeChecksum(ByteView file, uint32_t checksumOffset) {
  PeChecksumSum sum(checksumOffset);
  sum.Add(file);
  return sum.Finish();
}

void PeChecksumSum::Add(ByteView piece) {
  const uint8_t* bytes = piece.data();
  const size_t size = piece.size();
  uint64_t sum = 0;
  size_t i = 0;
  // Pairs bytes into little-endian words; the 64-bit total defers end-around carries to Finish.
  for (; i + 1 < size; i += 2) sum += static_cast<uint64_t>(bytes[i] | bytes[i + 1] << 8);
  // An odd last byte is a word whose high byte is zero.
  if (i < size) sum += bytes[i];
  // The CheckSum field's own bytes count as zero: take back what they added
  // (a byte at an even file offset is a word's low byte, at an odd one its
  // high byte; every piece begins at an even offset).
  const uint64_t fieldEnd = uint64_t{checksumOffset_} + 4;
  // Visits only the field bytes inside this piece. With the field at 0x128 and a piece covering
  // 0..0x1FF, it subtracts the bytes at 0x128 and 0x12A as they stand and those at 0x129 and 0x12B
  // shifted left by 8.
  for (uint64_t at = std::max<uint64_t>(checksumOffset_, at_); at < fieldEnd && at < at_ + size; ++at) {
    const uint64_t byte = bytes[at - at_];
    sum -= at % 2 == 0 ? byte : byte << 8;
  }
  sum_ += sum;
  at_ += size;
}

uint32_t PeChecksumSum::Finish() const {
  // Folding the 64-bit total once gives the same result as an end-around
  // carry per word.
  uint64_t sum = sum_;
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  // Folding 0x12345 gives 0x2345 + 0x1 = 0x2346; the file length in at_ is then added to the
  // 16-bit sum.
  return static_cast<uint32_t>(sum + at_);
}

void UpdatePeChecksum(Bytes& file, const PeLayout& layout) {
  // The old field value does not matter, since the sum counts the field as zero.
  WriteLe32(file.data() + layout.checksumOffset, ComputePeChecksum(file, layout.checksumOffset));
}

void SetSecurityEntry(Bytes& file, PeLayout& layout, uint32_t offset, uint32_t size) {
  WriteLe32(file.data() + layout.securityEntryOffset, offset);
  WriteLe32(file.data() + layout.securityEntryOffset + 4, size);
  layout.tableOffset = offset;
  layout.tableSize = size;
}
