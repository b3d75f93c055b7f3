/*
 * Builds minimal PE32 images in memory: Headers fills a 0x200-byte header block with DOS, NT,
 * optional and one section header, and MakeImage appends the section's bytes padded to the file
 * alignment. When a certificate table is given, it goes at the end and the security directory
 * entry is set to cover it. The other helpers build the pieces tests place in that table
 * (WIN_CERTIFICATE entries, DER-like blobs, tag records) and read, change or write the finished
 * bytes.
 */
#include "test_image.h"

#include <cstring>
#include <fstream>

namespace {

constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kSectionAlignment = 0x1000;
constexpr uint32_t kHeadersSize = 0x200;
constexpr uint32_t kOptionalHeaderSize = 224;
// 0x80 + 152: four signature bytes, the 20-byte file header, 96 bytes of optional fields and four
// 8-byte directory entries come before the security entry.
constexpr uint32_t kSecurityEntry = kSecurityEntryOffset;
// Spelled out here rather than taken from the reader, so a wrong magic there
// shows up as a failed test.
const char kMagic[] = "Gact2.0Kexta";

// RoundUp(1, 0x200) is 0x200; a multiple of `unit` is unchanged.
uint32_t RoundUp(uint32_t value, uint32_t unit) { return (value + unit - 1) / unit * unit; }

Bytes Headers(uint16_t machine, uint32_t rawSize, uint32_t virtualSize) {
  Bytes image(kHeadersSize, 0);
  image[0] = 'M';
  image[1] = 'Z';
  // Offset 60 holds the NT header offset, 0x80 here.
  WriteLe32(&image[60], kNtOffset);
  std::memcpy(&image[kNtOffset], "PE\0\0", 4);
  const size_t file = kNtOffset + 4;
  WriteLe16(&image[file + 0], machine);
  WriteLe16(&image[file + 2], 1);  // sections
  WriteLe16(&image[file + 16], kOptionalHeaderSize);
  WriteLe16(&image[file + 18], 0x0102);  // executable, 32-bit
  const size_t optional = file + 20;
  WriteLe16(&image[optional + 0], 0x010B);  // PE32
  WriteLe32(&image[optional + 4], rawSize);  // SizeOfCode
  // The entry point is the first byte of the single section, at RVA 0x1000.
  WriteLe32(&image[optional + 16], kSectionAlignment);  // AddressOfEntryPoint
  WriteLe32(&image[optional + 20], kSectionAlignment);  // BaseOfCode
  WriteLe32(&image[optional + 28], 0x00400000);  // ImageBase
  WriteLe32(&image[optional + 32], kSectionAlignment);
  WriteLe32(&image[optional + 36], kFileAlignment);
  WriteLe16(&image[optional + 40], 4);  // operating system version
  WriteLe16(&image[optional + 48], 4);  // subsystem version
  // The headers occupy the first 0x1000 of the image, so a one-byte section gives 0x2000.
  WriteLe32(&image[optional + 56], kSectionAlignment + RoundUp(virtualSize, kSectionAlignment));  // SizeOfImage
  WriteLe32(&image[optional + 60], kHeadersSize);
  WriteLe16(&image[optional + 68], 2);  // GUI
  WriteLe32(&image[optional + 72], 0x100000);  // stack reserve
  WriteLe32(&image[optional + 76], 0x1000);
  WriteLe32(&image[optional + 80], 0x100000);  // heap reserve
  WriteLe32(&image[optional + 84], 0x1000);
  WriteLe32(&image[optional + 92], 16);  // data directories
  // 0x80 + 24 + 224 puts the 40-byte section header at 0x178, inside the 0x200-byte header block.
  const size_t section = optional + kOptionalHeaderSize;
  std::memcpy(&image[section], ".text\0\0\0", 8);
  WriteLe32(&image[section + 8], virtualSize);
  WriteLe32(&image[section + 12], kSectionAlignment);
  WriteLe32(&image[section + 16], rawSize);
  // The section's raw data starts right after the headers, at file offset 0x200.
  WriteLe32(&image[section + 20], kHeadersSize);
  WriteLe32(&image[section + 36], 0x60000020);  // code, execute, read
  return image;
}

}  // namespace

Bytes MakeImage(const ImageSpec& spec) {
  Bytes program = spec.program.empty() ? Bytes{0xC3} : spec.program;
  const uint32_t virtualSize = static_cast<uint32_t>(program.size());
  // A one-byte program becomes 0x200 raw bytes, making the image 0x400 bytes long.
  const uint32_t rawSize = RoundUp(virtualSize, kFileAlignment);
  Bytes image = Headers(spec.machine, rawSize, virtualSize);
  program.resize(rawSize, 0);
  image.insert(image.end(), program.begin(), program.end());
  if (!spec.table.empty()) {
    // The image length is a multiple of 0x200 here, so the table starts 8-byte aligned.
    const uint32_t offset = static_cast<uint32_t>(image.size());
    image.insert(image.end(), spec.table.begin(), spec.table.end());
    SetSecurityEntry(image, offset, static_cast<uint32_t>(spec.table.size()));
  }
  return image;
}

Bytes MakeLargeImage(size_t size) {
  // Size 0x10000 gives a 0xFE00-byte section and a 0x10000-byte image; sizes up to 0x200 still get
  // one 0x200-byte section.
  const uint32_t rawSize = RoundUp(static_cast<uint32_t>(size > kHeadersSize ? size - kHeadersSize : 1),
                                   kFileAlignment);
  Bytes image = Headers(kMachineI386, rawSize, rawSize);
  image.resize(kHeadersSize + rawSize);
  // The entry byte is a return and the rest is pattern, taken from the top byte of each generator
  // step.
  image[kHeadersSize] = 0xC3;
  uint32_t state = 0x12345678;
  for (size_t i = kHeadersSize + 1; i < image.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    image[i] = static_cast<uint8_t>(state >> 24);
  }
  return image;
}

// The image must be at least kSecurityEntry + 8 bytes long.
uint32_t SecurityOffset(const Bytes& image) { return ReadLe32(&image[kSecurityEntry]); }
uint32_t SecuritySize(const Bytes& image) { return ReadLe32(&image[kSecurityEntry + 4]); }

void SetSecurityEntry(Bytes& image, uint32_t offset, uint32_t size) {
  WriteLe32(&image[kSecurityEntry], offset);
  WriteLe32(&image[kSecurityEntry + 4], size);
}

Bytes SignatureBlob(const Bytes& content) {
  // The length bytes take the low 16 bits of the content size, so they match only for content
  // under 65536 bytes.
  Bytes blob = {0x30, 0x82, static_cast<uint8_t>(content.size() >> 8), static_cast<uint8_t>(content.size())};
  blob.insert(blob.end(), content.begin(), content.end());
  return blob;
}

Bytes CertificateEntry(const Bytes& blob) {
  // The length counts the 8-byte header and the padding: a 13-byte blob gives 21, rounded to 24.
  const uint32_t length = RoundUp(static_cast<uint32_t>(8 + blob.size()), 8);
  Bytes entry(8, 0);
  WriteLe32(&entry[0], length);
  WriteLe16(&entry[4], 0x0200);
  WriteLe16(&entry[6], 0x0002);
  entry.insert(entry.end(), blob.begin(), blob.end());
  entry.resize(length, 0);
  return entry;
}

// Twelve magic bytes, the length high byte first, then the text with no terminator.
Bytes TagRecord(uint16_t length, const std::string& text) {
  Bytes record(kMagic, kMagic + 12);
  record.push_back(static_cast<uint8_t>(length >> 8));
  record.push_back(static_cast<uint8_t>(length));
  record.insert(record.end(), text.begin(), text.end());
  return record;
}

Bytes TagRecord(const std::string& text) { return TagRecord(static_cast<uint16_t>(text.size()), text); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Filler(size_t size, uint8_t value) { return Bytes(size, value); }

bool WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
  // Truncating replaces any earlier file; checking the stream after close catches both open and
  // write failures.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  file.close();
  return static_cast<bool>(file);
}
