// A PE file's resources as a flat list, and a resource section built from
// such a list. Pure functions over bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file_reader.h"
#include "pe_file.h"

// A resource type or name: a 16-bit number, or a string.
struct ResourceId {
  uint16_t number = 0;
  std::u16string name;  // not empty: the id is this string, and `number` is 0

  static ResourceId Number(uint16_t number);
  static ResourceId Name(const std::u16string& name);
  bool IsName() const { return !name.empty(); }
  // "#102" for a number, the string itself (UTF-8) for a name.
  std::string Text() const;
};
bool operator==(const ResourceId& a, const ResourceId& b);
bool operator!=(const ResourceId& a, const ResourceId& b);

// UTF-16 text of a resource (a name, a version or string-table entry) as
// UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const std::u16string& text);

// Standard resource types.
constexpr uint16_t kResourceTypeIcon = 3;
constexpr uint16_t kResourceTypeString = 6;
constexpr uint16_t kResourceTypeGroupIcon = 14;
constexpr uint16_t kResourceTypeVersion = 16;
constexpr uint16_t kResourceTypeManifest = 24;

constexpr uint16_t kLanguageNeutral = 0x0000;
constexpr uint16_t kLanguageEnglishUs = 0x0409;

struct Resource {
  ResourceId type;
  ResourceId name;
  uint16_t language = kLanguageNeutral;
  uint32_t codePage = 0;
  std::vector<uint8_t> bytes;
  // As ReadResources found it: where the data lies in the file and how long
  // it is (`bytes` may be left empty, see the data limit). 0 otherwise.
  uint32_t fileOffset = 0;
  uint32_t dataSize = 0;
};

// The resources of `file` (whose headers `pe` describes), in the order the
// directory lists them: by type, then name, then language. Empty when the
// image has no resource directory.
// Throws PeFormatError when the directory is damaged: a table, entry, name or
// data outside the file's section data, more than three levels, a table or
// data entry reached twice (a loop or a shared entry), a named language.
std::vector<Resource> ReadResources(const std::vector<uint8_t>& file, const PeFile& pe);

// ReadResources for a file read through `read` (`pe` parsed from its
// headers): the same list, but a resource whose data is longer than
// `dataLimit` bytes keeps `bytes` empty (its fileOffset and dataSize say
// where the data is). Throws as ReadResources, and what `read` throws.
std::vector<Resource> ReadResources(const FileReader& read, const PeFile& pe, uint32_t dataLimit);

// The resource with exactly this type, name and language, or null.
const Resource* FindResource(const std::vector<Resource>& resources, const ResourceId& type, const ResourceId& name,
                             uint16_t language);

// Replaces the resource with the same type, name and language as `resource`,
// or appends it when there is none.
void PutResource(std::vector<Resource>& resources, Resource resource);

// Removes every resource of this type and name, in any language; returns how
// many went.
size_t RemoveResources(std::vector<Resource>& resources, const ResourceId& type, const ResourceId& name);

// The bytes of a resource section holding `resources`, to be loaded at
// `sectionRva`: the directory tables (root, types, names), the data entries,
// the name strings, then each resource's bytes at an 8-byte boundary.
// Within each table named entries come first, ordered by their strings
// compared without regard to ASCII case, then numbered entries by ascending
// number, as the loader's binary search needs. The list's own order does not
// matter; the result is the same for the same set of resources.
// Throws ToolError when two resources share type, name and language (names
// compared without regard to ASCII case, as the loader finds them), when a
// name is longer than 65,535 units, or when the section would exceed 4 GiB.
std::vector<uint8_t> BuildResourceSection(const std::vector<Resource>& resources, uint32_t sectionRva);

// A resource's data too large to hold in memory: resource `index` of the list
// has `size` bytes of data, which its `bytes` (left empty) do not hold.
struct HeldOutside {
  size_t index = 0;
  uint32_t size = 0;
};

// A resource section, or a whole image, with that data left out: `bytes`
// holds everything else in order, and the data belongs at `gapAt` (between
// bytes[gapAt - 1] and bytes[gapAt]), `gapSize` bytes long.
struct BytesWithGap {
  std::vector<uint8_t> bytes;
  uint64_t gapAt = 0;
  uint32_t gapSize = 0;
};

// BuildResourceSection for a list where the data of one resource is held
// outside: the same section, byte for byte, once that data is put in the gap.
// The gap starts at an 8-byte boundary. Throws as BuildResourceSection.
BytesWithGap BuildResourceSectionWithGap(const std::vector<Resource>& resources, uint32_t sectionRva,
                                         const HeldOutside& outside);
