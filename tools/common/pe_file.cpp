/*
 * Parses a PE image's headers from a byte buffer into a PeFile and answers address questions
 * against it. ParsePeFile checks each region with Fits before reading it, in the order the headers
 * are laid out: the DOS header, the signature, the file header, the optional header with its data
 * directories, then the section table and each section's file extent. The PeFile methods only read
 * the parsed fields. RvaToOffset relies on SectionAt to pick the section and on the sizes kept by
 * the parse.
 */
#include "pe_file.h"

#include <algorithm>
#include <cstdio>

#include "byte_order.h"
#include "pe_layout.h"

namespace {

// True when the range from offset to offset + length lies within 0 to limit. It is tested by
// subtraction, so no sum can overflow: Fits(10, 2, 12) holds, Fits(10, 3, 12) does not.
bool Fits(uint64_t offset, uint64_t length, uint64_t limit) { return offset <= limit && length <= limit - offset; }

std::string Hex16(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%04X", value);
  return text;
}

}  // namespace

bool PeFile::Is32Bit() const { return magic == kPe32Magic; }

uint32_t PeFile::ChecksumOffset() const { return ntOffset + kPeChecksumField; }

PeDataDirectory PeFile::Directory(uint32_t index) const {
  // An index past the declared count reads as an empty directory rather than failing, so callers
  // can ask for any entry.
  return index < directories.size() ? directories[index] : PeDataDirectory{};
}

const PeSection* PeFile::SectionAt(uint32_t rva) const {
  // If sections overlap, the first one in table order that holds the RVA wins. The test rva -
  // virtualAddress < span avoids forming virtualAddress + span, which could overflow.
  for (const PeSection& section : sections) {
    // The loader maps the virtual size (the raw size when that is 0).
    const uint32_t span = section.virtualSize != 0 ? section.virtualSize : section.rawSize;
    if (rva >= section.virtualAddress && rva - section.virtualAddress < span) return &section;
  }
  return nullptr;
}

std::optional<uint32_t> PeFile::RvaToOffset(uint32_t rva, uint32_t size) const {
  // Sections are mapped over the headers, so they take precedence.
  const PeSection* section = SectionAt(rva);
  // An RVA outside every section counts as part of the headers only if all of its bytes lie below
  // both SizeOfHeaders and the file's length; there the offset equals the RVA.
  if (section == nullptr) {
    if (Fits(rva, size, std::min(sizeOfHeaders, fileSize))) return rva;
    return std::nullopt;
  }
  const uint32_t into = rva - section->virtualAddress;
  // Only the part of the file data inside the virtual size is loaded (a zero
  // virtual size means the raw size, as the loader takes it).
  const uint32_t loaded =
      section->virtualSize == 0 ? section->rawSize : std::min(section->rawSize, section->virtualSize);
  // Example: a section at RVA 0x1000 with virtual size 0x200 and 0x400 raw bytes at offset 0x600
  // loads 0x200 of those bytes. RVA 0x1100 with size 0x10 maps to offset 0x700, while RVA 0x11F8
  // with size 0x10 fails because its tail would be zero-filled.
  if (!Fits(into, size, loaded)) return std::nullopt;
  return section->rawOffset + into;
}

uint32_t PeFile::SectionDataEnd() const {
  uint32_t end = sizeOfHeaders;
  for (const PeSection& section : sections)
    if (section.rawSize != 0) end = std::max(end, section.rawOffset + section.rawSize);
  return end;
}

PeFile ParsePeFile(const std::vector<uint8_t>& file) { return ParsePeFile(file.data(), file.size()); }

PeFile ParsePeFile(const uint8_t* bytes, uint64_t size) {
  if (size < kPeDosHeaderSize || bytes[0] != 'M' || bytes[1] != 'Z')
    throw PeFormatError("it is not a Windows executable (no \"MZ\" header)");
  // Refused before any offset is stored, since PeFile keeps offsets and fileSize as 32-bit values.
  if (size > UINT32_MAX) throw PeFormatError("it is larger than 4 GiB, more than a PE image can be");
  PeFile pe;
  pe.fileSize = static_cast<uint32_t>(size);
  pe.ntOffset = ReadLe32(bytes + kPeNtHeadersOffsetField);
  // The signature and the file header must lie in the file, up to where the optional header
  // begins.
  if (!Fits(pe.ntOffset, kPeOptionalHeader, size))
    throw PeFormatError("it is not a PE image: the PE header offset points past the end of the file");
  const uint8_t* nt = bytes + pe.ntOffset;
  if (nt[0] != 'P' || nt[1] != 'E' || nt[2] != 0 || nt[3] != 0)
    throw PeFormatError("it is not a PE image (no \"PE\" signature; an old DOS or 16-bit program?)");
  pe.machine = ReadLe16(nt + kPeMachineField);
  const uint16_t sectionCount = ReadLe16(nt + kPeSectionCountField);
  const uint16_t optionalSize = ReadLe16(nt + kPeOptionalHeaderSizeField);
  pe.characteristics = ReadLe16(nt + kPeCharacteristicsField);
  pe.symbolTableOffset = ReadLe32(nt + kPeSymbolTableField);
  // Checked in 64 bits, so a large ntOffset cannot wrap around.
  if (!Fits(pe.ntOffset + uint64_t{kPeOptionalHeader}, optionalSize, size))
    throw PeFormatError("the optional header runs past the end of the file (a truncated file?)");
  // Fewer than two bytes leaves no room for the magic, which decides between the PE32 and PE32+
  // layouts.
  if (optionalSize < 2) throw PeFormatError("the image has no optional header (an object file, not an executable)");
  pe.magic = ReadLe16(nt + kPeMagicField);
  uint32_t countField = 0;
  uint32_t directoriesField = 0;
  // The magic selects where the directory count and the directory table sit; the two layouts place
  // them at different offsets.
  if (pe.magic == kPe32Magic) {
    countField = kPeDirectoryCountField;
    directoriesField = kPeDataDirectories;
  } else if (pe.magic == kPe32PlusMagic) {
    countField = kPe32PlusDirectoryCountField;
    directoriesField = kPe32PlusDataDirectories;
  } else {
    throw PeFormatError("the optional header is neither PE32 nor PE32+ (magic " + Hex16(pe.magic) + ")");
  }
  // Measured from the signature, like every field offset read through nt.
  const uint32_t optionalEnd = kPeOptionalHeader + optionalSize;
  if (countField + 4 > optionalEnd) throw PeFormatError("the optional header is too short for its fields");
  pe.entryPoint = ReadLe32(nt + kPeEntryPointField);
  pe.sectionAlignment = ReadLe32(nt + kPeSectionAlignmentField);
  pe.fileAlignment = ReadLe32(nt + kPeFileAlignmentField);
  pe.sizeOfImage = ReadLe32(nt + kPeSizeOfImageField);
  pe.sizeOfHeaders = ReadLe32(nt + kPeSizeOfHeadersField);
  pe.checksum = ReadLe32(nt + kPeChecksumField);
  pe.subsystem = ReadLe16(nt + kPeSubsystemField);
  pe.dllCharacteristics = ReadLe16(nt + kPeDllCharacteristicsField);
  const uint32_t directoryCount = ReadLe32(nt + countField);
  // The count is compared with the maximum before the product is formed, which keeps 8 *
  // directoryCount small. Each entry is 8 bytes: an address, then a size.
  if (directoryCount > kPeDirectoryCountMax || directoriesField + 8 * directoryCount > optionalEnd)
    throw PeFormatError("the optional header declares " + std::to_string(directoryCount) +
                        " data directories, more than it has room for");
  pe.directoryTableOffset = pe.ntOffset + directoriesField;
  for (uint32_t i = 0; i < directoryCount; ++i) {
    const uint8_t* entry = nt + directoriesField + 8 * i;
    pe.directories.push_back({ReadLe32(entry), ReadLe32(entry + 4)});
  }

  // The section table follows the optional header directly, at the size the file header declares,
  // not at a fixed offset.
  pe.sectionTableOffset = pe.ntOffset + optionalEnd;
  if (!Fits(pe.sectionTableOffset, uint64_t{kPeSectionHeaderSize} * sectionCount, size))
    throw PeFormatError("the section table runs past the end of the file (a truncated file?)");
  for (uint16_t i = 0; i < sectionCount; ++i) {
    const uint8_t* header = bytes + pe.sectionTableOffset + kPeSectionHeaderSize * i;
    PeSection section;
    // The name ends at the first NUL within its 8 bytes, or takes all 8 when there is none.
    section.name.assign(reinterpret_cast<const char*>(header),
                        std::find(header, header + kPeSectionNameSize, 0) - header);
    section.virtualSize = ReadLe32(header + kPeSectionVirtualSizeField);
    section.virtualAddress = ReadLe32(header + kPeSectionVirtualAddressField);
    section.rawSize = ReadLe32(header + kPeSectionRawSizeField);
    section.rawOffset = ReadLe32(header + kPeSectionRawOffsetField);
    section.characteristics = ReadLe32(header + kPeSectionCharacteristicsField);
    // A section with no file data is kept whatever its rawOffset says. Any other section must lie
    // wholly in the file, so a truncated image fails here rather than on a later read.
    if (section.rawSize != 0 && !Fits(section.rawOffset, section.rawSize, size))
      throw PeFormatError("section '" + section.name + "' (" + std::to_string(section.rawSize) + " bytes at " +
                          std::to_string(section.rawOffset) + ") runs past the end of the file (" +
                          std::to_string(size) + " bytes): the file is truncated");
    pe.sections.push_back(section);
  }
  return pe;
}
