// Gives a 32-bit PE image a new resource section, leaving every other byte of
// code and data where the loader finds it.
#pragma once

#include <cstdint>
#include <vector>

#include "pe_resources.h"

// Returns `file` with its resources replaced by exactly `resources` (any
// order; see BuildResourceSection for the layout).
//
// Where the new section goes: when the old resource section starts at the
// resource directory and only the base-relocation section follows it (the
// MinGW linker's layout), the resource section is rewritten in place and
// grows or shrinks, and the relocation section moves up behind it unchanged
// (its data is found only through its data directory, which follows it).
// Otherwise, or when the image has no resources, a new ".rsrc" section is
// appended after the last one and the old section's bytes stay where they
// are, unused.
//
// The headers follow: the section table, SizeOfImage, SizeOfInitializedData
// (by the change in file size of initialized-data sections), the resource
// and relocation data directories, and the checksum. Sections are padded with
// zeros to the file alignment.
//
// Throws PeFormatError for a file ParsePeFile refuses, and ToolError (with a
// message naming what is in the way) for: an image that is not PE32; a signed
// image (any certificate table); a COFF symbol table or other data after the
// last section; fewer than three data directories; alignments that are not
// powers of two, or a section alignment below the file alignment; no room in
// the headers for another section header when one must be appended; a data
// directory (other than the certificate table) running past SizeOfImage; a
// directory BuildResourceSection refuses; an image that would exceed 4 GiB.
std::vector<uint8_t> RewriteResources(const std::vector<uint8_t>& file, const std::vector<Resource>& resources);

// RewriteResources for a list where the data of one resource is held outside
// memory (see BuildResourceSectionWithGap): the same image, byte for byte,
// once that data is put in the gap and the checksum filled in, which this
// leaves zero (StreamedPeChecksum sums the file as it is written). The gap
// starts at an 8-byte boundary. Throws as RewriteResources.
BytesWithGap RewriteResourcesWithGap(const std::vector<uint8_t>& file, const std::vector<Resource>& resources,
                                     const HeldOutside& outside);

// The PE checksum of a file handed over in order, piece by piece: what
// ComputePeChecksum gives for the whole file (the four bytes of the CheckSum
// field at `checksumOffset` counting as zero).
class StreamedPeChecksum {
public:
  explicit StreamedPeChecksum(uint32_t checksumOffset) : checksumOffset_(checksumOffset) {}
  // The file's next `size` bytes.
  void Add(const uint8_t* data, size_t size);
  // The checksum of the bytes added so far, taken as the whole file.
  uint32_t Value() const;

private:
  uint32_t checksumOffset_;
  uint64_t sum_ = 0;  // cannot overflow for any file below 4 GiB
  uint64_t size_ = 0;
};
