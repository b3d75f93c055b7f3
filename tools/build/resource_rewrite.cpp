/*
 * Rebuilds a 32-bit PE image around a new resource section and computes the PE checksum for images
 * written in pieces. RewriteResourcesWithGap first validates the image. It then either replaces
 * the resource section where it stands (when InPlaceResourceSection allows) or appends a new one.
 * Either way it rewrites every section header in its old slot, SizeOfImage, SizeOfInitializedData
 * and the data directory table, and zeroes the checksum. RewriteResources fills that checksum in
 * afterwards, and StreamedPeChecksum gives the same value for bytes handed over in order.
 */
#include "resource_rewrite.h"

#include <algorithm>
#include <utility>

#include "byte_order.h"
#include "pe_image.h"
#include "pe_layout.h"

namespace {

// Rounds up to a multiple, e.g. AlignUp(0x1234, 0x200) is 0x1400. The alignments passed in have
// already passed the power-of-two check.
uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

bool IsPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The memory a section takes (the loader maps the raw size when the virtual
// size is 0).
uint64_t Span(const PeSection& section) {
  return section.virtualSize != 0 ? section.virtualSize : section.rawSize;
}

uint32_t SectionHeaderOffset(const PeFile& pe, size_t index) {
  return pe.sectionTableOffset + kPeSectionHeaderSize * static_cast<uint32_t>(index);
}

// Only the name, sizes, offsets and characteristics are written. The other header fields keep the
// bytes already in `file`, and the name is zero-filled and cut to kPeSectionNameSize bytes.
void WriteSectionHeader(std::vector<uint8_t>& file, uint32_t at, const PeSection& section) {
  uint8_t* header = file.data() + at;
  std::fill(header, header + kPeSectionNameSize, 0);
  std::copy(section.name.begin(), section.name.begin() + std::min<size_t>(section.name.size(), kPeSectionNameSize),
            header);
  WriteLe32(header + kPeSectionVirtualSizeField, section.virtualSize);
  WriteLe32(header + kPeSectionVirtualAddressField, section.virtualAddress);
  WriteLe32(header + kPeSectionRawSizeField, section.rawSize);
  WriteLe32(header + kPeSectionRawOffsetField, section.rawOffset);
  WriteLe32(header + kPeSectionCharacteristicsField, section.characteristics);
}

void AppendPadded(std::vector<uint8_t>& out, const uint8_t* data, size_t size, uint64_t paddedSize) {
  out.insert(out.end(), data, data + size);
  out.resize(out.size() + static_cast<size_t>(paddedSize - size), 0);
}

// The index of the resource section when it can be rewritten in place: it
// starts at the resource directory, its data lies after the headers, no
// section before it reaches into it or behind it (in memory or in the file),
// only the relocation section follows, and nothing but the resource and
// relocation directories and no entry point lies from it on. -1 otherwise.
int InPlaceResourceSection(const PeFile& pe) {
  const PeDataDirectory resources = pe.Directory(kPeDirectoryResource);
  const PeDataDirectory relocations = pe.Directory(kPeDirectoryRelocation);
  if (resources.address == 0) return -1;
  int index = -1;
  for (size_t i = 0; i < pe.sections.size(); ++i)
    if (pe.sections[i].virtualAddress == resources.address) index = static_cast<int>(i);
  if (index < 0) return -1;
  const PeSection& rsrc = pe.sections[index];
  // Everything before its data is kept as it is, the headers included.
  const uint64_t headersEnd = pe.sectionTableOffset + uint64_t{kPeSectionHeaderSize} * pe.sections.size();
  if (rsrc.rawSize == 0 || rsrc.rawOffset < headersEnd) return -1;
  for (int i = 0; i < index; ++i) {
    const PeSection& before = pe.sections[i];
    // A section reaching past the resource section's start, in memory or in the file, would be
    // overwritten or shifted when that section changes size.
    if (before.virtualAddress + Span(before) > rsrc.virtualAddress) return -1;
    if (before.rawSize != 0 && uint64_t{before.rawOffset} + before.rawSize > rsrc.rawOffset) return -1;
  }
  for (size_t i = index + 1; i < pe.sections.size(); ++i) {
    const PeSection& after = pe.sections[i];
    // Every later section must start at the relocation directory's address, because only that
    // directory is moved along with it.
    if (relocations.address == 0 || after.virtualAddress != relocations.address) return -1;
    if (after.rawSize != 0 && after.rawOffset < uint64_t{rsrc.rawOffset} + rsrc.rawSize) return -1;
  }
  for (uint32_t d = 0; d < pe.directories.size(); ++d) {
    if (d == kPeDirectoryResource || d == kPeDirectoryRelocation || d == kPeDirectorySecurity) continue;
    const PeDataDirectory directory = pe.directories[d];
    // Other directories must end before the resource section, since addresses from there on shift.
    // The certificate table holds a file offset, and the resource and relocation directories are
    // rewritten anyway.
    if (directory.address != 0 && uint64_t{directory.address} + directory.size > rsrc.virtualAddress) return -1;
  }
  // An entry point at or past the resource section would move with it.
  if (pe.entryPoint >= rsrc.virtualAddress) return -1;
  return index;
}

}  // namespace

std::vector<uint8_t> RewriteResources(const std::vector<uint8_t>& file, const std::vector<Resource>& resources) {
  // The checksum field lies in the headers, which both layouts keep at the same file offset, so
  // the offset parsed from the input also addresses the output.
  BytesWithGap image = RewriteResourcesWithGap(file, resources, {resources.size(), 0});
  const PeFile pe = ParsePeFile(file);
  WriteLe32(image.bytes.data() + pe.ChecksumOffset(), ComputePeChecksum(image.bytes, pe.ChecksumOffset()));
  return std::move(image.bytes);
}

BytesWithGap RewriteResourcesWithGap(const std::vector<uint8_t>& file, const std::vector<Resource>& resources,
                                     const HeldOutside& outside) {
  const PeFile pe = ParsePeFile(file);
  if (!pe.Is32Bit()) throw ToolError("it is not a 32-bit (PE32) image");
  if (pe.Directory(kPeDirectorySecurity).address != 0 || pe.Directory(kPeDirectorySecurity).size != 0)
    throw ToolError("it is signed; its resources cannot change without breaking the signature");
  if (pe.symbolTableOffset != 0)
    throw ToolError("it carries a COFF symbol table, which would be cut off; strip it first "
                    "(i686-w64-mingw32-strip)");
  if (file.size() > pe.SectionDataEnd())
    throw ToolError(std::to_string(file.size() - pe.SectionDataEnd()) +
                    " bytes follow its last section, which would be cut off");
  if (pe.directories.size() <= kPeDirectoryResource)
    throw ToolError("its optional header has no resource data directory");
  if (!IsPowerOfTwo(pe.fileAlignment) || !IsPowerOfTwo(pe.sectionAlignment) ||
      pe.sectionAlignment < pe.fileAlignment)
    throw ToolError("its file and section alignments are not powers of two with the section alignment the larger");
  // Data that would lie outside the image is a damaged header; such an image
  // could never have its resource section rewritten in place, so each rewrite
  // would append yet another section.
  for (uint32_t d = 0; d < pe.directories.size(); ++d) {
    if (d == kPeDirectorySecurity) continue;  // a file offset, checked above
    const PeDataDirectory directory = pe.directories[d];
    if (uint64_t{directory.address} + directory.size > pe.sizeOfImage)
      throw ToolError("its data directory " + std::to_string(d) + " runs past the end of the image (damaged)");
  }

  BytesWithGap image;
  std::vector<uint8_t>& out = image.bytes;
  PeFile updated = pe;
  PeSection* rsrc = nullptr;
  int64_t initializedDataChange = 0;
  uint64_t imageEnd = 0;
  const int inPlace = InPlaceResourceSection(pe);
  if (inPlace >= 0) {
    rsrc = &updated.sections[inPlace];
    const PeSection old = *rsrc;
    // The section is built at its old virtual address, so nothing in front of it needs to move.
    const BytesWithGap section = BuildResourceSectionWithGap(resources, old.virtualAddress, outside);
    // The size counts the gap, which `out` does not store. It is rounded to the file alignment,
    // e.g. 0x1234 bytes at alignment 0x200 give a rawSize of 0x1400.
    const uint64_t sectionSize = section.bytes.size() + uint64_t{section.gapSize};
    const uint64_t rawSize = AlignUp(sectionSize, pe.fileAlignment);
    if (rawSize > 0xFFFFFFFFu) throw ToolError("the image would exceed 4 GiB");
    out.assign(file.begin(), file.begin() + old.rawOffset);
    image.gapAt = old.rawOffset + section.gapAt;
    image.gapSize = section.gapSize;
    // Only the stored bytes are padded, to rawSize minus the gap, so `out` stays gapSize short of
    // the real file from here on. That is why a moved section's offset is out.size() + gapSize.
    AppendPadded(out, section.bytes.data(), section.bytes.size(), rawSize - section.gapSize);
    rsrc->virtualSize = static_cast<uint32_t>(sectionSize);
    rsrc->rawSize = static_cast<uint32_t>(rawSize);
    // SizeOfInitializedData changes only when the old section is flagged as initialized data, and
    // then by the difference in raw size.
    if ((old.characteristics & kPeSectionInitializedData) != 0)
      initializedDataChange = static_cast<int64_t>(rawSize) - old.rawSize;
    // E.g. a section at 0x5000 holding 0x1234 bytes, with section alignment 0x1000, ends the image
    // at 0x7000, where the relocation section then starts.
    imageEnd = AlignUp(uint64_t{rsrc->virtualAddress} + rsrc->virtualSize, pe.sectionAlignment);
    // The relocation section moves up behind it, bytes unchanged.
    for (size_t i = static_cast<size_t>(inPlace) + 1; i < updated.sections.size(); ++i) {
      PeSection& moved = updated.sections[i];
      const uint8_t* data = file.data() + pe.sections[i].rawOffset;
      moved.virtualAddress = static_cast<uint32_t>(imageEnd);
      if (moved.rawSize != 0) {
        moved.rawOffset = static_cast<uint32_t>(out.size() + image.gapSize);
        AppendPadded(out, data, moved.rawSize, moved.rawSize);
      }
      // The relocation directory follows its section's new address; its size stays as it was.
      updated.directories[kPeDirectoryRelocation].address = moved.virtualAddress;
      imageEnd = AlignUp(imageEnd + Span(moved), pe.sectionAlignment);
    }
  } else {
    // After the headers and every section, never at RVA 0 (which would mean
    // "no resources").
    uint64_t end = std::max({AlignUp(pe.sizeOfImage, pe.sectionAlignment),
                             AlignUp(pe.sizeOfHeaders, pe.sectionAlignment), uint64_t{pe.sectionAlignment}});
    // The new section's address is the highest of: the aligned SizeOfImage, the aligned
    // SizeOfHeaders, one section alignment, and the aligned end of every section.
    for (const PeSection& section : pe.sections)
      end = std::max(end, AlignUp(uint64_t{section.virtualAddress} + Span(section), pe.sectionAlignment));
    // The new header takes the slot after the last one. That slot must fit below SizeOfHeaders,
    // the end of the file and every section's raw data, and it must be all zeros so that nothing
    // in use is overwritten.
    const uint32_t headerAt = SectionHeaderOffset(pe, pe.sections.size());
    uint64_t room = std::min<uint64_t>(pe.sizeOfHeaders, file.size());
    for (const PeSection& section : pe.sections)
      if (section.rawSize != 0) room = std::min<uint64_t>(room, section.rawOffset);
    const bool slotFree =
        headerAt + uint64_t{kPeSectionHeaderSize} <= room &&
        std::all_of(file.begin() + headerAt, file.begin() + headerAt + kPeSectionHeaderSize, [](uint8_t b) { return b == 0; });
    if (!slotFree) throw ToolError("its headers have no room for another section header");
    if (end > 0xFFFFFFFFu) throw ToolError("the image would exceed 4 GiB");
    const BytesWithGap section = BuildResourceSectionWithGap(resources, static_cast<uint32_t>(end), outside);
    const uint64_t sectionSize = section.bytes.size() + uint64_t{section.gapSize};
    // The new section starts at the file's end rounded up to the file alignment; the resize just
    // below zero-fills the rounding.
    const uint64_t rawOffset = AlignUp(file.size(), pe.fileAlignment);
    const uint64_t rawSize = AlignUp(sectionSize, pe.fileAlignment);
    if (rawOffset + rawSize > 0xFFFFFFFFu) throw ToolError("the image would exceed 4 GiB");
    out = file;
    out.resize(static_cast<size_t>(rawOffset), 0);
    image.gapAt = rawOffset + section.gapAt;
    image.gapSize = section.gapSize;
    AppendPadded(out, section.bytes.data(), section.bytes.size(), rawSize - section.gapSize);
    PeSection added;
    added.name = ".rsrc";
    added.virtualSize = static_cast<uint32_t>(sectionSize);
    added.virtualAddress = static_cast<uint32_t>(end);
    added.rawSize = static_cast<uint32_t>(rawSize);
    added.rawOffset = static_cast<uint32_t>(rawOffset);
    added.characteristics = kPeSectionInitializedData | kPeSectionMemoryRead;
    updated.sections.push_back(added);
    rsrc = &updated.sections.back();
    WriteLe16(out.data() + pe.ntOffset + kPeSectionCountField, static_cast<uint16_t>(updated.sections.size()));
    // The whole raw size counts as new initialized data, matching the characteristics given to the
    // section.
    initializedDataChange = static_cast<int64_t>(rawSize);
    imageEnd = AlignUp(end + added.virtualSize, pe.sectionAlignment);
  }
  if (imageEnd > 0xFFFFFFFFu) throw ToolError("the image would exceed 4 GiB");

  for (size_t i = 0; i < updated.sections.size(); ++i)
    WriteSectionHeader(out, SectionHeaderOffset(pe, i), updated.sections[i]);
  uint8_t* nt = out.data() + pe.ntOffset;
  WriteLe32(nt + kPeSizeOfImageField, static_cast<uint32_t>(imageEnd));
  // The signed change is added in 64 bits and cut to 32 bits, so a shrinking section lowers the
  // field.
  WriteLe32(nt + kPeSizeOfInitializedDataField,
            static_cast<uint32_t>(ReadLe32(nt + kPeSizeOfInitializedDataField) + initializedDataChange));
  // The resource directory covers the whole section, gap included: its virtual address and virtual
  // size.
  updated.directories[kPeDirectoryResource] = {rsrc->virtualAddress, rsrc->virtualSize};
  for (size_t d = 0; d < updated.directories.size(); ++d) {
    WriteLe32(out.data() + pe.directoryTableOffset + 8 * d, updated.directories[d].address);
    WriteLe32(out.data() + pe.directoryTableOffset + 8 * d + 4, updated.directories[d].size);
  }
  WriteLe32(out.data() + pe.ChecksumOffset(), 0);
  return image;
}

void StreamedPeChecksum::Add(const uint8_t* data, size_t size) {
  const uint64_t fieldEnd = uint64_t{checksumOffset_} + 4;
  size_t i = 0;
  while (i < size) {
    const uint64_t at = size_ + i;
    // Whole little-endian words are added at even positions when both bytes lie clear of the
    // CheckSum field. E.g. bytes 0x34, 0x12 at offset 0 add 0x1234.
    if ((at & 1) == 0 && size - i >= 2 && (at + 2 <= checksumOffset_ || at >= fieldEnd)) {
      sum_ += static_cast<uint64_t>(data[i] | data[i + 1] << 8);
      i += 2;
    } else {
      // An odd position, the last byte, or the CheckSum field (counted as zero).
      const uint64_t value = at >= checksumOffset_ && at < fieldEnd ? 0 : data[i];
      // A byte at an odd position is added shifted into the high half, so a word split across two
      // Add calls sums the same as a whole one.
      sum_ += value << (8 * (at & 1));
      ++i;
    }
  }
  size_ += size;
}

uint32_t StreamedPeChecksum::Value() const {
  uint64_t sum = sum_;
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + size_);
}
