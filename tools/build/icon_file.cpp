/*
 * Reads .ico files into IconImage records and rebuilds a resource list's icon group from such
 * records. ParseIcoFile walks the 16-byte directory entries and copies each image's bytes,
 * accepting only PNG data or a bitmap without its file header; it fills planes and bit count from
 * the bitmap header when the directory leaves them at 0. ReplaceIconGroup uses IconGroupImageIds
 * to learn which RT_ICON ids each existing group lists. It drops the replaced group and the images
 * no other group lists, then appends new RT_ICON resources and a group whose 14-byte entries refer
 * to them by id.
 */
#include "icon_file.h"

#include <algorithm>
#include <set>
#include <string>

#include "byte_order.h"

namespace {

// ICONDIR: reserved 0, type (1 icon, 2 cursor), count; then 16-byte entries:
// width, height, color count, reserved, planes, bit count, size, offset.
constexpr size_t kIcoHeaderSize = 6;
constexpr size_t kIcoEntrySize = 16;
constexpr uint16_t kIcoTypeIcon = 1;
constexpr uint16_t kIcoTypeCursor = 2;
// GRPICONDIR: the same 6-byte header; then 14-byte entries that end in the
// RT_ICON id instead of a file offset.
constexpr size_t kGroupEntrySize = 14;
// The id sits at byte 12 of a group entry, where an .ico entry holds its 4-byte file offset. The
// size at byte 8 is common to both layouts.
constexpr size_t kGroupIdField = 12;

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// BITMAPINFOHEADER and its V4 and V5 successors, by their size field; planes
// and bit count follow width and height.
constexpr uint32_t kBitmapHeaderSizes[] = {40, 108, 124};
constexpr size_t kBitmapPlanesField = 12;
constexpr size_t kBitmapBitCountField = 14;

// Only the eight signature bytes are compared; nothing after them is checked.
bool IsPng(const std::vector<uint8_t>& image) {
  return image.size() >= sizeof(kPngSignature) && std::equal(kPngSignature, kPngSignature + 8, image.begin());
}

bool IsBitmap(const std::vector<uint8_t>& image) {
  // Requiring 40 bytes, the smallest accepted header size, keeps the planes and bit count fields
  // at 12 and 14 inside the buffer. The header size itself must also fit in the image.
  if (image.size() < 40) return false;
  const uint32_t headerSize = ReadLe32(image.data());
  return std::find(std::begin(kBitmapHeaderSizes), std::end(kBitmapHeaderSizes), headerSize) !=
             std::end(kBitmapHeaderSizes) &&
         headerSize <= image.size();
}

}  // namespace

std::vector<IconImage> ParseIcoFile(const std::vector<uint8_t>& file) {
  if (file.size() < kIcoHeaderSize || ReadLe16(file.data()) != 0)
    throw ToolError("it is not an icon file (no .ico header)");
  const uint16_t type = ReadLe16(file.data() + 2);
  if (type == kIcoTypeCursor) throw ToolError("it is a cursor file (.cur), not an icon file");
  if (type != kIcoTypeIcon) throw ToolError("it is not an icon file (no .ico header)");
  const uint16_t count = ReadLe16(file.data() + 4);
  if (count == 0) throw ToolError("it holds no images");
  // Computed in 64 bits; for example, a count of 3 gives 6 + 3 * 16 = 54 bytes that the file must
  // at least hold.
  const uint64_t directoryEnd = kIcoHeaderSize + uint64_t{kIcoEntrySize} * count;
  if (directoryEnd > file.size())
    throw ToolError("its directory lists " + std::to_string(count) + " images but the file ends before the list does");
  std::vector<IconImage> images;
  for (uint16_t i = 0; i < count; ++i) {
    // This stays inside the file because directoryEnd was checked against the file size above.
    const uint8_t* entry = file.data() + kIcoHeaderSize + kIcoEntrySize * i;
    IconImage image;
    image.width = entry[0];
    image.height = entry[1];
    image.colorCount = entry[2];
    image.planes = ReadLe16(entry + 4);
    image.bitCount = ReadLe16(entry + 6);
    const uint32_t size = ReadLe32(entry + 8);
    const uint32_t offset = ReadLe32(entry + 12);
    const std::string which = "image " + std::to_string(i + 1);
    if (size == 0) throw ToolError(which + " is empty");
    // An offset below directoryEnd would take header or directory bytes as image data.
    if (offset < directoryEnd) throw ToolError(which + " overlaps the file's directory");
    // The sum is taken in 64 bits so that a large offset plus size cannot wrap around in 32 bits
    // and pass the check.
    if (uint64_t{offset} + size > file.size())
      throw ToolError(which + " (" + std::to_string(size) + " bytes at " + std::to_string(offset) +
                      ") runs past the end of the file");
    image.bytes.assign(file.begin() + offset, file.begin() + offset + size);
    if (IsBitmap(image.bytes)) {
      // Only fields the directory leaves at 0 are filled; nonzero directory values are kept even
      // if the bitmap header differs.
      if (image.planes == 0) image.planes = ReadLe16(image.bytes.data() + kBitmapPlanesField);
      if (image.bitCount == 0) image.bitCount = ReadLe16(image.bytes.data() + kBitmapBitCountField);
    } else if (!IsPng(image.bytes)) {
      throw ToolError(which + " is neither a PNG image nor a bitmap (a bitmap in an icon has no \"BM\" file header)");
    }
    images.push_back(std::move(image));
  }
  return images;
}

std::vector<uint16_t> IconGroupImageIds(const std::vector<uint8_t>& group) {
  // Only the count at byte 4 is read; the reserved and type words are not checked.
  if (group.size() < kIcoHeaderSize) throw ToolError("an icon group resource is cut short");
  const uint16_t count = ReadLe16(group.data() + 4);
  // For example, a count of 2 needs 6 + 2 * 14 = 34 bytes.
  if (kIcoHeaderSize + uint64_t{kGroupEntrySize} * count > group.size())
    throw ToolError("an icon group resource lists more images than it holds");
  std::vector<uint16_t> ids;
  for (uint16_t i = 0; i < count; ++i)
    ids.push_back(ReadLe16(group.data() + kIcoHeaderSize + kGroupEntrySize * i + kGroupIdField));
  return ids;
}

void ReplaceIconGroup(std::vector<Resource>& resources, uint16_t groupId, const std::vector<IconImage>& images) {
  if (images.empty()) throw ToolError("an icon group needs at least one image");
  // The count must fit the 16-bit field at byte 4 of the group header.
  if (images.size() > 0xFFFF) throw ToolError("an icon group holds at most 65,535 images");
  const ResourceId iconType = ResourceId::Number(kResourceTypeIcon);
  const ResourceId groupType = ResourceId::Number(kResourceTypeGroupIcon);
  const ResourceId groupName = ResourceId::Number(groupId);

  // This default is kept when no group of this number exists. When the group exists in several
  // languages, the last one in list order sets the language.
  uint16_t language = kLanguageEnglishUs;
  std::set<uint16_t> oldIds;
  std::set<uint16_t> keptIds;
  // Ids listed by the group being replaced go to oldIds, and ids listed by every other group go to
  // keptIds, so images shared with other groups survive.
  for (const Resource& resource : resources) {
    if (resource.type != groupType) continue;
    const std::vector<uint16_t> ids = IconGroupImageIds(resource.bytes);
    if (resource.name == groupName) {
      language = resource.language;
      oldIds.insert(ids.begin(), ids.end());
    } else {
      keptIds.insert(ids.begin(), ids.end());
    }
  }
  RemoveResources(resources, groupType, groupName);
  // Removes numbered RT_ICON resources listed only by the old group. For example, if the old group
  // lists 1 and 2 and another group lists 2, only icon 1 goes.
  resources.erase(std::remove_if(resources.begin(), resources.end(),
                                 [&](const Resource& r) {
                                   return r.type == iconType && !r.name.IsName() && oldIds.count(r.name.number) != 0 &&
                                          keptIds.count(r.name.number) == 0;
                                 }),
                  resources.end());
  // Gathered after the removal, so ids freed just above can be reused by the new images.
  std::set<uint16_t> usedIds;
  for (const Resource& resource : resources)
    if (resource.type == iconType && !resource.name.IsName()) usedIds.insert(resource.name.number);

  // Zero-filled, so the reserved header word and each entry's reserved byte 3 stay 0.
  std::vector<uint8_t> group(kIcoHeaderSize + kGroupEntrySize * images.size(), 0);
  WriteLe16(group.data() + 2, kIcoTypeIcon);
  WriteLe16(group.data() + 4, static_cast<uint16_t>(images.size()));
  // Kept in 32 bits so that running past 0xFFFF is seen by the check below.
  uint32_t nextId = 1;
  for (size_t i = 0; i < images.size(); ++i) {
    while (usedIds.count(static_cast<uint16_t>(nextId)) != 0) ++nextId;
    if (nextId > 0xFFFF) throw ToolError("no free icon ids are left");
    const IconImage& image = images[i];
    uint8_t* entry = group.data() + kIcoHeaderSize + kGroupEntrySize * i;
    entry[0] = image.width;
    entry[1] = image.height;
    entry[2] = image.colorCount;
    WriteLe16(entry + 4, image.planes);
    WriteLe16(entry + 6, image.bitCount);
    WriteLe32(entry + 8, static_cast<uint32_t>(image.bytes.size()));
    WriteLe16(entry + kGroupIdField, static_cast<uint16_t>(nextId));
    Resource icon;
    icon.type = iconType;
    icon.name = ResourceId::Number(static_cast<uint16_t>(nextId));
    icon.language = language;
    icon.bytes = image.bytes;
    resources.push_back(std::move(icon));
    // Needed because usedIds is not updated with the ids handed out here.
    ++nextId;
  }
  Resource groupResource;
  groupResource.type = groupType;
  groupResource.name = groupName;
  groupResource.language = language;
  groupResource.bytes = std::move(group);
  // The group is appended after its icons, at the end of the list.
  resources.push_back(std::move(groupResource));
}
