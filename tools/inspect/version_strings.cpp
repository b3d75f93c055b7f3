/*
 * Walks a version resource as a tree of length-prefixed blocks: a 6-byte header, a NUL-terminated
 * UTF-16 key, a value and children, each part aligned to 4 bytes. ReadBlock clamps every block to
 * its parent's end, so overrunning lengths are cut rather than trusted. ForEachChild steps from
 * one child's aligned end to the next until a header no longer fits. Both readers descend root,
 * then StringFileInfo, then tables, then entries, converting text with Utf16LeToUtf8.
 */
#include "version_strings.h"

#include "byte_order.h"

namespace {

constexpr size_t kBlockHeaderSize = 6;  // wLength, wValueLength, wType
constexpr uint16_t kTextValue = 1;

// One block of the version tree, bounded by its parent.
struct Block {
  std::string key;
  size_t valueOffset = 0;
  size_t valueSize = 0;   // bytes, within the block
  size_t childrenOffset = 0;
  size_t end = 0;
  bool text = false;
};

size_t AlignTo4(size_t offset) { return (offset + 3) & ~size_t{3}; }

// Length in code units of the NUL-terminated UTF-16 text at `offset`, not
// reading at or past `limit`.
size_t TextLength(const uint8_t* data, size_t offset, size_t limit) {
  size_t length = 0;
  while (offset + 2 * length + 2 <= limit && ReadLe16(data + offset + 2 * length) != 0) ++length;
  return length;
}

// Reads the block at `offset` that must end by `limit`. False when not even
// its header fits or it claims no length.
bool ReadBlock(const uint8_t* data, size_t offset, size_t limit, Block& block) {
  if (offset > limit || limit - offset < kBlockHeaderSize) return false;
  const size_t length = ReadLe16(data + offset);
  if (length < kBlockHeaderSize) return false;
  // A length past limit is clamped rather than refused. Because length is at least 6, end always
  // lies beyond offset, which keeps ForEachChild moving forward.
  block.end = length > limit - offset ? limit : offset + length;
  const uint16_t valueLength = ReadLe16(data + offset + 2);
  block.text = ReadLe16(data + offset + 4) == kTextValue;

  const size_t keyOffset = offset + kBlockHeaderSize;
  const size_t keyLength = TextLength(data, keyOffset, block.end);
  block.key = Utf16LeToUtf8(data + keyOffset, keyLength);
  block.valueOffset = AlignTo4(keyOffset + 2 * keyLength + 2);
  if (block.valueOffset > block.end) block.valueOffset = block.end;
  // For text blocks wValueLength counts UTF-16 units, otherwise bytes. A text length of 5 means 10
  // bytes, then clamped to what is left of the block.
  const size_t valueSize = block.text ? 2 * size_t{valueLength} : valueLength;
  block.valueSize = valueSize > block.end - block.valueOffset ? block.end - block.valueOffset : valueSize;
  // This can land up to 3 bytes past end. ReadBlock's first check then finds no children.
  block.childrenOffset = AlignTo4(block.valueOffset + block.valueSize);
  return true;
}

// Calls `visit` for each child of `parent`.
template <typename Visit>
void ForEachChild(const uint8_t* data, const Block& parent, Visit visit) {
  size_t offset = parent.childrenOffset;
  Block child;
  while (ReadBlock(data, offset, parent.end, child)) {
    visit(child);
    // When the child was clamped to the parent's end, aligning can step past it, and the next
    // ReadBlock ends the loop.
    offset = AlignTo4(child.end);
  }
}

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

std::string Utf16LeToUtf8(const uint8_t* text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    const uint32_t unit = ReadLe16(text + 2 * i);
    // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < length) {
      const uint32_t low = ReadLe16(text + 2 * (i + 1));
      if (low >= 0xDC00 && low < 0xE000) {
        AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUtf8(out, unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
  }
  return out;
}

VersionStrings ReadVersionStrings(const uint8_t* data, size_t size) {
  VersionStrings strings;
  Block root;
  if (!ReadBlock(data, 0, size, root)) return strings;
  ForEachChild(data, root, [&](const Block& fileInfo) {
    // Only StringFileInfo is read, and the entries of all its tables go into one list in order.
    if (fileInfo.key != "StringFileInfo") return;
    ForEachChild(data, fileInfo, [&](const Block& table) {
      ForEachChild(data, table, [&](const Block& entry) {
        // The value's length counts its terminator, when it has one.
        const size_t units = TextLength(data, entry.valueOffset, entry.valueOffset + entry.valueSize);
        strings.emplace_back(entry.key, Utf16LeToUtf8(data + entry.valueOffset, units));
      });
    });
  });
  return strings;
}

VersionDetails ReadVersionDetails(const uint8_t* data, size_t size) {
  VersionDetails details;
  Block root;
  if (!ReadBlock(data, 0, size, root)) return details;
  constexpr size_t kFixedSize = 52;
  // Of the 52-byte fixed part only the signature and the two version pairs at offsets 8 to 23 are
  // read.
  if (root.valueSize >= kFixedSize && ReadLe32(data + root.valueOffset) == 0xFEEF04BDu) {
    details.fixedPresent = true;
    details.fileVersionMs = ReadLe32(data + root.valueOffset + 8);
    details.fileVersionLs = ReadLe32(data + root.valueOffset + 12);
    details.productVersionMs = ReadLe32(data + root.valueOffset + 16);
    details.productVersionLs = ReadLe32(data + root.valueOffset + 20);
  }
  ForEachChild(data, root, [&](const Block& fileInfo) {
    if (fileInfo.key == "StringFileInfo") {
      ForEachChild(data, fileInfo, [&](const Block& table) {
        VersionStrings strings;
        ForEachChild(data, table, [&](const Block& entry) {
          const size_t units = TextLength(data, entry.valueOffset, entry.valueOffset + entry.valueSize);
          strings.emplace_back(entry.key, Utf16LeToUtf8(data + entry.valueOffset, units));
        });
        details.tables.emplace_back(table.key, std::move(strings));
      });
    } else if (fileInfo.key == "VarFileInfo") {
      ForEachChild(data, fileInfo, [&](const Block& variable) {
        if (variable.key != "Translation") return;
        // Each Translation entry is four bytes, language then code page. A trailing partial entry
        // is ignored.
        for (size_t at = 0; at + 4 <= variable.valueSize; at += 4)
          details.translations.emplace_back(ReadLe16(data + variable.valueOffset + at),
                                            ReadLe16(data + variable.valueOffset + at + 2));
      });
    }
  });
  return details;
}
