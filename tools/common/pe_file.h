// The headers and section table of a PE file (32- or 64-bit), read from the
// file's bytes, and the mapping from RVAs to file offsets. Pure functions:
// nothing here touches the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tool_error.h"

// A file that is not a PE image, or whose headers or section table are
// damaged or cut short. The message says what is wrong, as a sentence without
// the file's name (the caller knows it).
class PeFormatError : public ToolError {
public:
  explicit PeFormatError(const std::string& message) : ToolError(message) {}
};

struct PeDataDirectory {
  uint32_t address = 0;  // an RVA (a file offset for the certificate table)
  uint32_t size = 0;
};

struct PeSection {
  std::string name;  // up to 8 bytes, without the NUL padding
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;
  uint32_t rawSize = 0;    // SizeOfRawData
  uint32_t rawOffset = 0;  // PointerToRawData
  uint32_t characteristics = 0;
};

struct PeFile {
  uint32_t fileSize = 0;  // of the file read
  uint32_t ntOffset = 0;  // file offset of "PE\0\0"
  uint16_t machine = 0;
  uint16_t magic = 0;  // kPe32Magic or kPe32PlusMagic
  uint16_t characteristics = 0;
  uint16_t subsystem = 0;
  uint16_t dllCharacteristics = 0;
  uint32_t entryPoint = 0;
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;
  uint32_t sizeOfImage = 0;
  uint32_t sizeOfHeaders = 0;
  uint32_t checksum = 0;
  uint32_t symbolTableOffset = 0;   // PointerToSymbolTable; 0 in a stripped image
  uint32_t directoryTableOffset = 0;  // file offset of data directory 0
  uint32_t sectionTableOffset = 0;    // file offset of the first section header
  std::vector<PeDataDirectory> directories;  // as many as the header declares (at most 16)
  std::vector<PeSection> sections;           // in section-table order

  bool Is32Bit() const;  // a PE32 optional header (any machine)
  uint32_t ChecksumOffset() const;  // file offset of the CheckSum field
  // Data directory `index`, or zeros when the header declares fewer.
  PeDataDirectory Directory(uint32_t index) const;
  // The section whose virtual range holds `rva`, or null.
  const PeSection* SectionAt(uint32_t rva) const;
  // The file offset of the `size` bytes at `rva`, when all of them lie in the
  // file data of one section (or in the headers, which map 1:1, as far as the
  // file holds them); nothing when any of them would be zero-filled memory or
  // lie outside every section.
  std::optional<uint32_t> RvaToOffset(uint32_t rva, uint32_t size) const;
  // Where the file's section data ends: the largest rawOffset + rawSize, at
  // least sizeOfHeaders. Bytes after it (a certificate table, appended data)
  // are not loaded.
  uint32_t SectionDataEnd() const;
};

// Reads the headers and the section table of `file`.
// Throws PeFormatError when the file has no "MZ" header or "PE\0\0"
// signature, when the headers or the section table run past the end of the
// file, when the optional header is neither PE32 nor PE32+ or is too short for
// its data directories, when a section's file data runs past the end of the
// file (a truncated file), or when the file is larger than 4 GiB.
PeFile ParsePeFile(const std::vector<uint8_t>& file);
// The same for the `size` bytes at `bytes`, of which only the headers and the
// section table are read.
PeFile ParsePeFile(const uint8_t* bytes, uint64_t size);
