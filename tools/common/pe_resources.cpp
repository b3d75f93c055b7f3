/*
 * Reads a PE image's resource directory into a flat list of resources, and builds a new resource
 * section from such a list. Reading goes through DirectoryReader, which recurses from the root
 * table through the type, name and language levels, checks every offset against the section's
 * loaded file data, and rejects any table or data entry it reaches twice. Building sorts pointers
 * to the resources, groups them into a type/name/language tree, and places the tables, data
 * entries, strings and 8-byte-aligned data in that order before writing the bytes. One resource's
 * data can be left out as a gap: the offsets count the gap, but the buffer omits it. FindResource,
 * PutResource and RemoveResources edit the list by exact ids.
 */
#include "pe_resources.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "byte_order.h"
#include "pe_layout.h"

namespace {

// Entries at levels 0 and 1 (types, names) must lead to subtables. Entries at the last level
// (languages) must lead to data entries.
constexpr int kDirectoryLevels = 3;  // type, name, language

// The buffer holds "0x", four hex digits and the terminator, which covers every 16-bit value:
// 0x0409 gives "0x0409".
std::string LanguageText(uint16_t language) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%04X", language);
  return text;
}

// Walks the directory tree with every offset checked against the part of the
// resource section that lies in the file.
class DirectoryReader {
public:
  // Directory offsets are relative to `rootOffset` (a file offset). `limit` is the count of bytes
  // from the root to the end of the section's loaded file data. `dataLimit` caps how much resource
  // data is copied into memory.
  DirectoryReader(const FileReader& read, const PeFile& pe, uint32_t rootOffset, uint32_t limit, uint32_t dataLimit)
      : read_(read), pe_(pe), root_(rootOffset), limit_(limit), dataLimit_(dataLimit) {}

  // `path` carries the type and name chosen on the way down. Each leaf fills in its language and
  // data, then appends a copy of `path` to `out`, so `out` follows the directory's own entry
  // order.
  void ReadTable(uint32_t offset, int level, Resource& path, std::vector<Resource>& out) {
    // A second visit to the same table offset would mean a cycle, so it ends in an error rather
    // than in endless recursion.
    if (!seenTables_.insert(offset).second)
      throw PeFormatError("the resource directory reaches one of its tables twice (a loop)");
    // The header is checked first so the two counts can be read. The whole table, with all its
    // entries, is checked on the next line.
    Need(offset, kPeResourceTableSize, "a resource directory table");
    // Both counts are 16-bit, so their sum (at most 131,070) cannot wrap in 32 bits. The entry
    // span is computed in 64 bits.
    const uint32_t count = uint32_t{Le16(offset + kPeResourceNamedCountField)} + Le16(offset + kPeResourceIdCountField);
    Need(offset, kPeResourceTableSize + uint64_t{kPeResourceEntrySize} * count, "a resource directory table");
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t entry = offset + kPeResourceTableSize + kPeResourceEntrySize * i;
      const uint32_t nameField = Le32(entry);
      const uint32_t target = Le32(entry + 4);
      // The high bit of the target marks a subtable. The remaining bits are its offset from the
      // root.
      const bool isTable = (target & kPeResourceHighBit) != 0;
      const uint32_t targetOffset = target & ~kPeResourceHighBit;
      if (level < kDirectoryLevels - 1) {
        const ResourceId id = ReadId(nameField);
        (level == 0 ? path.type : path.name) = id;
        if (!isTable) throw PeFormatError("resource " + Where(path, level) + " has data where a table belongs");
        ReadTable(targetOffset, level + 1, path, out);
      } else {
        // A language must be a plain number of at most 0xFFFF. A high-bit (string) name is refused
        // here.
        if ((nameField & kPeResourceHighBit) != 0 || nameField > 0xFFFF)
          throw PeFormatError("resource " + Where(path, level) + " has a language that is not a 16-bit number");
        path.language = static_cast<uint16_t>(nameField);
        if (isTable) throw PeFormatError("resource " + Where(path, level) + " has a fourth directory level");
        // ReadData resets and fills the data fields of `path`, so nothing from the previous leaf
        // carries over.
        ReadData(targetOffset, path);
        out.push_back(path);
        out.back().bytes.swap(path.bytes);
      }
    }
  }

private:
  // The little-endian value at `offset` in the directory, whose bounds the
  // caller checked.
  uint16_t Le16(uint32_t offset) const {
    uint8_t bytes[2];
    // The sum is formed in 64 bits, so root plus offset cannot wrap.
    read_(uint64_t{root_} + offset, bytes, sizeof bytes);
    return ReadLe16(bytes);
  }
  uint32_t Le32(uint32_t offset) const {
    uint8_t bytes[4];
    read_(uint64_t{root_} + offset, bytes, sizeof bytes);
    return ReadLe32(bytes);
  }

  // Comparing `size` with `limit_ - offset`, after checking `offset <= limit_`, never forms a sum
  // that could overflow. For example, limit 100, offset 96 and size 16 throws, because 16 > 4.
  void Need(uint64_t offset, uint64_t size, const char* what) const {
    if (offset > limit_ || size > limit_ - offset)
      throw PeFormatError(std::string(what) + " lies outside the resource section");
  }

  // High bit clear: the field is the number itself and must fit 16 bits. High bit set: the
  // remaining bits give a root-relative offset to a 16-bit unit count followed by that many
  // little-endian UTF-16 units.
  ResourceId ReadId(uint32_t field) {
    if ((field & kPeResourceHighBit) == 0) {
      if (field > 0xFFFF) throw PeFormatError("a resource id does not fit in 16 bits");
      return ResourceId::Number(static_cast<uint16_t>(field));
    }
    const uint32_t offset = field & ~kPeResourceHighBit;
    Need(offset, 2, "a resource name");
    const uint16_t length = Le16(offset);
    Need(offset + 2, 2 * uint64_t{length}, "a resource name");
    // An empty name would make IsName false and the id indistinguishable from the number 0.
    if (length == 0) throw PeFormatError("a resource name is empty");
    std::vector<uint8_t> units(2 * size_t{length});
    read_(uint64_t{root_} + offset + 2, units.data(), units.size());
    std::u16string name(length, u'\0');
    for (uint16_t i = 0; i < length; ++i) name[i] = static_cast<char16_t>(ReadLe16(units.data() + 2 * i));
    return ResourceId::Name(name);
  }

  // The data entry holds the data's RVA at +0, its size at +4 and its code page at +8. The RVA is
  // mapped to a file offset through the section headers.
  void ReadData(uint32_t offset, Resource& path) {
    // Two language entries that point at the same data entry are refused, just as repeated tables
    // are.
    if (!seenData_.insert(offset).second)
      throw PeFormatError("resource " + Where(path, kDirectoryLevels) + " shares its data entry with another");
    Need(offset, kPeResourceDataEntrySize, "a resource data entry");
    const uint32_t rva = Le32(offset);
    const uint32_t size = Le32(offset + 4);
    path.codePage = Le32(offset + 8);
    path.bytes.clear();
    path.fileOffset = 0;
    path.dataSize = size;
    // Zero-sized data needs no mapping. `fileOffset` stays 0 and `bytes` stays empty.
    if (size == 0) return;
    const std::optional<uint32_t> at = pe_.RvaToOffset(rva, size);
    if (!at)
      throw PeFormatError("the data of resource " + Where(path, kDirectoryLevels) + " (" + std::to_string(size) +
                          " bytes) lies outside the file's sections");
    path.fileOffset = *at;
    // Data longer than `dataLimit_` is located but not read. The caller gets `fileOffset` and
    // `dataSize` with empty `bytes`.
    if (size > dataLimit_) return;
    path.bytes.resize(size);
    read_(*at, path.bytes.data(), size);
  }

  // Describes how far the walk got for error messages: level 0 gives "#3", levels 1 and 2 give
  // "#3/#1", and kDirectoryLevels gives "#3/#1/0x0409".
  static std::string Where(const Resource& path, int level) {
    std::string where = path.type.Text();
    if (level >= 1) where += "/" + path.name.Text();
    if (level >= kDirectoryLevels) where += "/" + LanguageText(path.language);
    return where;
  }

  const FileReader& read_;
  const PeFile& pe_;
  uint32_t root_;  // file offset of the root table
  // Count of bytes from root_ to the end of the section's loaded file data. Every directory offset
  // must fall within it.
  uint32_t limit_;
  uint32_t dataLimit_;
  // Root-relative offsets of the tables and data entries visited so far. These detect loops and
  // shared data entries.
  std::set<uint32_t> seenTables_;
  std::set<uint32_t> seenData_;
};

// Only a to z are changed. Every other unit, including non-ASCII letters, compares as itself.
char16_t UpperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Named before numbered; names without regard to ASCII case (ties by the
// exact units, so that the order is total), numbers ascending.
bool IdLess(const ResourceId& a, const ResourceId& b) {
  // A name id sorts before any number id.
  if (a.IsName() != b.IsName()) return a.IsName();
  if (!a.IsName()) return a.number < b.number;
  auto upperLess = [](char16_t x, char16_t y) { return UpperAscii(x) < UpperAscii(y); };
  // When neither name is less ignoring case, they differ at most in case, and the exact units
  // decide. For "ABC" and "abc", 'A' (0x41) is less than 'a' (0x61), so "ABC" comes first.
  if (std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(), upperLess))
    return true;
  if (std::lexicographical_compare(b.name.begin(), b.name.end(), a.name.begin(), a.name.end(), upperLess))
    return false;
  return a.name < b.name;
}

// Number ids match on equal numbers. Name ids, whose number is 0, match on equal length and units
// equal after ASCII uppercasing.
bool SameToLoader(const ResourceId& a, const ResourceId& b) {
  return a.IsName() == b.IsName() && a.number == b.number && a.name.size() == b.name.size() &&
         std::equal(a.name.begin(), a.name.end(), b.name.begin(),
                    [](char16_t x, char16_t y) { return UpperAscii(x) == UpperAscii(y); });
}

// Orders by type, then name, then language. Because IdLess is total, only exact duplicates compare
// equal, and those are refused later.
bool ResourceLess(const Resource* a, const Resource* b) {
  if (a->type != b->type) return IdLess(a->type, b->type);
  if (a->name != b->name) return IdLess(a->name, b->name);
  return a->language < b->language;
}

// Encodes one code point in 1 to 4 bytes. For example, U+00E9 becomes 0xC3 0xA9.
void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Rounds up to a multiple: AlignUp(37, 8) is 40, and AlignUp(40, 8) stays 40.
uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

ResourceId ResourceId::Number(uint16_t number) {
  ResourceId id;
  id.number = number;
  return id;
}

ResourceId ResourceId::Name(const std::u16string& name) {
  ResourceId id;
  id.name = name;
  return id;
}

// A high surrogate followed by a low one combines into one code point: D83D DE00 gives 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600. Any other surrogate unit becomes U+FFFD.
std::string Utf16ToUtf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string ResourceId::Text() const { return IsName() ? Utf16ToUtf8(name) : "#" + std::to_string(number); }

// Both fields are compared. Since a name id keeps number 0, a name never equals a number.
bool operator==(const ResourceId& a, const ResourceId& b) { return a.number == b.number && a.name == b.name; }
bool operator!=(const ResourceId& a, const ResourceId& b) { return !(a == b); }

// Reads straight from the vector with no data limit, so every resource's bytes are loaded.
std::vector<Resource> ReadResources(const std::vector<uint8_t>& file, const PeFile& pe) {
  const FileReader read = [&file](uint64_t offset, uint8_t* out, size_t size) {
    std::memcpy(out, file.data() + offset, size);
  };
  return ReadResources(read, pe, UINT32_MAX);
}

std::vector<Resource> ReadResources(const FileReader& read, const PeFile& pe, uint32_t dataLimit) {
  const PeDataDirectory directory = pe.Directory(kPeDirectoryResource);
  // An image without a resource directory yields an empty list, not an error.
  if (directory.address == 0) return {};
  // Everything the directory refers to by offset lies between its root and the
  // end of its section's loaded file data.
  const PeSection* section = pe.SectionAt(directory.address);
  if (section == nullptr) throw PeFormatError("the resource directory lies outside the file's sections");
  // Only bytes both present in the file and inside the mapped section count. For example, raw
  // 0x600 and virtual 0x520 give 0x520. A virtual size of 0 falls back to the raw size.
  const uint32_t loaded =
      section->virtualSize == 0 ? section->rawSize : std::min(section->rawSize, section->virtualSize);
  const uint32_t into = directory.address - section->virtualAddress;
  // `into` is compared with `loaded` before subtracting, so `loaded - into` cannot wrap. The root
  // table must fit in what remains.
  if (into > loaded || loaded - into < kPeResourceTableSize)
    throw PeFormatError("the resource directory lies outside its section's file data");
  std::vector<Resource> resources;
  Resource path;
  DirectoryReader(read, pe, section->rawOffset + into, loaded - into, dataLimit).ReadTable(0, 0, path, resources);
  return resources;
}

// A linear scan that returns the first exact match, comparing names case-sensitively.
const Resource* FindResource(const std::vector<Resource>& resources, const ResourceId& type, const ResourceId& name,
                             uint16_t language) {
  for (const Resource& resource : resources)
    if (resource.type == type && resource.name == name && resource.language == language) return &resource;
  return nullptr;
}

// A match is overwritten where it stands, so the list keeps its order. Otherwise the resource goes
// at the end.
void PutResource(std::vector<Resource>& resources, Resource resource) {
  for (Resource& existing : resources) {
    if (existing.type == resource.type && existing.name == resource.name && existing.language == resource.language) {
      existing = std::move(resource);
      return;
    }
  }
  resources.push_back(std::move(resource));
}

size_t RemoveResources(std::vector<Resource>& resources, const ResourceId& type, const ResourceId& name) {
  const size_t before = resources.size();
  resources.erase(std::remove_if(resources.begin(), resources.end(),
                                 [&](const Resource& r) { return r.type == type && r.name == name; }),
                  resources.end());
  return before - resources.size();
}

std::vector<uint8_t> BuildResourceSection(const std::vector<Resource>& resources, uint32_t sectionRva) {
  // The index `resources.size()` matches no resource. Nothing is held outside, gapSize stays 0,
  // and `bytes` is the whole section.
  return BuildResourceSectionWithGap(resources, sectionRva, {resources.size(), 0}).bytes;
}

BytesWithGap BuildResourceSectionWithGap(const std::vector<Resource>& resources, uint32_t sectionRva,
                                         const HeldOutside& outside) {
  // The held resource is recognised by address, so `dataSize` reports `outside.size` for it and
  // the length of `bytes` for the others.
  const Resource* held = outside.index < resources.size() ? &resources[outside.index] : nullptr;
  auto dataSize = [&](const Resource* resource) -> uint64_t {
    return resource == held ? outside.size : resource->bytes.size();
  };
  std::vector<const Resource*> sorted;
  for (const Resource& resource : resources) {
    // Both lengths are written as 16-bit counts, so longer strings cannot be represented.
    if (resource.type.name.size() > 0xFFFF || resource.name.name.size() > 0xFFFF)
      throw ToolError("resource name '" + resource.name.Text() + "' is longer than 65,535 characters");
    sorted.push_back(&resource);
  }
  // Sorting pointers leaves the caller's list untouched. It places equal types, equal names and
  // names differing only in case next to each other, which the grouping below relies on.
  std::sort(sorted.begin(), sorted.end(), ResourceLess);

  // The tree: types, each with its names, each with its languages (indexes
  // into `sorted`). A named type or name keeps where its string goes.
  struct Name {
    ResourceId id;
    std::vector<size_t> languages;
    uint64_t table = 0;
    uint64_t string = 0;
  };
  struct Type {
    ResourceId id;
    std::vector<Name> names;
    uint64_t table = 0;
    uint64_t string = 0;
  };
  std::vector<Type> types;
  // The loader finds names without regard to case, so ids that differ only in
  // case would hide one another; sorting has put them side by side.
  auto duplicate = [](const Resource& r) {
    return ToolError("two resources have type " + r.type.Text() + ", name " + r.name.Text() + " and language " +
                     LanguageText(r.language) + " (names compared without regard to case)");
  };
  // A new type or name group starts whenever the id changes exactly. A change that SameToLoader
  // calls equal (for example "ICON" after "Icon") is refused, as is a language repeated within one
  // name.
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Resource& resource = *sorted[i];
    if (types.empty() || types.back().id != resource.type) {
      if (!types.empty() && SameToLoader(types.back().id, resource.type)) throw duplicate(resource);
      types.push_back({resource.type, {}});
    }
    std::vector<Name>& names = types.back().names;
    if (names.empty() || names.back().id != resource.name) {
      if (!names.empty() && SameToLoader(names.back().id, resource.name)) throw duplicate(resource);
      names.push_back({resource.name, {}});
    }
    if (!names.back().languages.empty() && sorted[names.back().languages.back()]->language == resource.language)
      throw duplicate(resource);
    names.back().languages.push_back(i);
  }

  // Offsets from the section's start: the root table, the type tables, the
  // name tables, the data entries (in `sorted` order), the strings, the data.
  auto tableSize = [](size_t entries) { return kPeResourceTableSize + uint64_t{kPeResourceEntrySize} * entries; };
  auto stringSize = [](const ResourceId& id) { return id.IsName() ? 2 + 2 * uint64_t{id.name.size()} : 0; };
  // The root table comes first, with one entry per type. It is followed by every type table, then
  // every name table.
  uint64_t end = tableSize(types.size());
  for (Type& type : types) {
    type.table = end;
    end += tableSize(type.names.size());
  }
  for (Type& type : types) {
    for (Name& name : type.names) {
      name.table = end;
      end += tableSize(name.languages.size());
    }
  }
  // Data entries start here, one per resource, in sorted order. A language entry for sorted[i]
  // points at entry i.
  const uint64_t dataEntries = end;
  end += uint64_t{kPeResourceDataEntrySize} * sorted.size();
  // Each string takes 2 bytes of length plus 2 per unit. For example, "ICO" takes 8 bytes.
  for (Type& type : types) {
    type.string = end;
    end += stringSize(type.id);
    for (Name& name : type.names) {
      name.string = end;
      end += stringSize(name.id);
    }
  }
  std::vector<uint64_t> dataOffsets;
  BytesWithGap result;
  for (const Resource* resource : sorted) {
    // Each resource's data starts at an 8-byte boundary, including the held resource, whose start
    // becomes gapAt.
    end = AlignUp(end, 8);
    dataOffsets.push_back(end);
    if (resource == held) result.gapAt = end;
    end += dataSize(resource);
  }
  // The check keeps sectionRva plus every offset within 32 bits, so the RVAs written into data
  // entries cannot wrap.
  if (end > uint64_t{0xFFFFFFFF} - sectionRva) throw ToolError("the resources would need more than 4 GiB");
  if (held != nullptr) result.gapSize = outside.size;

  // Everything from the gap on sits gapSize bytes lower in `section`; the
  // tables and strings all lie before any data, so before the gap.
  std::vector<uint8_t>& section = result.bytes;
  // The zero fill supplies the padding between data, and the zeroed count fields that writeEntry
  // increments.
  section.assign(static_cast<size_t>(end - result.gapSize), 0);
  uint8_t* base = section.data();
  auto writeString = [&](const ResourceId& id, uint64_t at) {
    // The 16-bit length is followed by the units, little-endian. The lengths were checked against
    // 65,535 above.
    WriteLe16(base + at, static_cast<uint16_t>(id.name.size()));
    for (size_t i = 0; i < id.name.size(); ++i) WriteLe16(base + at + 2 + 2 * i, static_cast<uint16_t>(id.name[i]));
  };
  // Writes entry `index` of the table at `table` and counts it as named or
  // numbered (entries come in sorted order, so the named ones come first).
  auto writeEntry = [&](uint64_t table, size_t index, const ResourceId& id, uint64_t string, uint32_t target) {
    uint8_t* entry = base + table + kPeResourceTableSize + kPeResourceEntrySize * index;
    // A named entry stores the high bit together with the string's offset. A numbered entry stores
    // the number.
    WriteLe32(entry, id.IsName() ? kPeResourceHighBit | static_cast<uint32_t>(string) : id.number);
    WriteLe32(entry + 4, target);
    const uint32_t countField = id.IsName() ? kPeResourceNamedCountField : kPeResourceIdCountField;
    // The count in the table header is read back and incremented, so it ends equal to the number
    // of entries of that kind.
    WriteLe16(base + table + countField, static_cast<uint16_t>(ReadLe16(base + table + countField) + 1));
  };
  for (size_t t = 0; t < types.size(); ++t) {
    const Type& type = types[t];
    // Root entries sit in the table at offset 0. Their targets carry the high bit because they
    // lead to type tables.
    writeEntry(0, t, type.id, type.string, kPeResourceHighBit | static_cast<uint32_t>(type.table));
    if (type.id.IsName()) writeString(type.id, type.string);
    for (size_t n = 0; n < type.names.size(); ++n) {
      const Name& name = type.names[n];
      writeEntry(type.table, n, name.id, name.string, kPeResourceHighBit | static_cast<uint32_t>(name.table));
      if (name.id.IsName()) writeString(name.id, name.string);
      for (size_t l = 0; l < name.languages.size(); ++l) {
        const size_t index = name.languages[l];
        // Language entries are numbered. Their targets have no high bit because they point at data
        // entries.
        writeEntry(name.table, l, ResourceId::Number(sorted[index]->language), 0,
                   static_cast<uint32_t>(dataEntries + uint64_t{kPeResourceDataEntrySize} * index));
      }
    }
  }
  for (size_t i = 0; i < sorted.size(); ++i) {
    uint8_t* entry = base + dataEntries + uint64_t{kPeResourceDataEntrySize} * i;
    // The RVA is taken from the offset that counts the gap, so it is right once the held data is
    // put in place.
    WriteLe32(entry, sectionRva + static_cast<uint32_t>(dataOffsets[i]));
    WriteLe32(entry + 4, static_cast<uint32_t>(dataSize(sorted[i])));
    WriteLe32(entry + 8, sorted[i]->codePage);
    // The held resource has its data entry written but no bytes copied. The caller supplies that
    // data in the gap.
    if (sorted[i] == held) continue;
    // Data placed after the gap sits gapSize bytes lower in the buffer than its offset in the
    // section.
    const uint64_t at = held != nullptr && dataOffsets[i] > result.gapAt ? dataOffsets[i] - result.gapSize
                                                                          : dataOffsets[i];
    std::copy(sorted[i]->bytes.begin(), sorted[i]->bytes.end(), section.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return result;
}
