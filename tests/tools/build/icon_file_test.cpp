// The .ico reader and the icon group replacement.
#include <gtest/gtest.h>

#include "byte_order.h"
#include "icon_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An .ico file with one entry per image: (width, planes, bit count, bytes).
struct Entry {
  uint8_t width;
  uint16_t planes, bitCount;
  Bytes bytes;
};

// Writes type 1 and the count, then appends each image after the directory, so each entry's offset
// is the file size before its bytes go in: with two entries, the first image starts at 6 + 32 =
// 38.
Bytes Ico(const std::vector<Entry>& entries) {
  Bytes file(6 + 16 * entries.size(), 0);
  WriteLe16(&file[2], 1);
  WriteLe16(&file[4], static_cast<uint16_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* entry = &file[6 + 16 * i];
    // Images are square: width and height share one value, where 0 stands for 256.
    entry[0] = entry[1] = entries[i].width;
    WriteLe16(entry + 4, entries[i].planes);
    WriteLe16(entry + 6, entries[i].bitCount);
    WriteLe32(entry + 8, static_cast<uint32_t>(entries[i].bytes.size()));
    WriteLe32(entry + 12, static_cast<uint32_t>(file.size()));
    file.insert(file.end(), entries[i].bytes.begin(), entries[i].bytes.end());
  }
  return file;
}

Bytes Bitmap(uint16_t bitCount) {
  // A 40-byte bitmap header giving size 40, one plane and the requested bit count, then 64 zero
  // bytes; width and height stay zero.
  Bytes header(40 + 64, 0);
  WriteLe32(&header[0], 40);
  WriteLe16(&header[12], 1);
  WriteLe16(&header[14], bitCount);
  return header;
}

// The PNG signature followed by a four-byte length of 13, enough for the reader to take the image
// as PNG.
const Bytes kPng = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13};

ResourceId N(uint16_t n) { return ResourceId::Number(n); }

// A group with type 1, the count, and 14-byte entries whose only non-zero field is the icon id in
// the last word.
Bytes Group(const std::vector<uint16_t>& ids) {
  Bytes group(6 + 14 * ids.size(), 0);
  WriteLe16(&group[2], 1);
  WriteLe16(&group[4], static_cast<uint16_t>(ids.size()));
  for (size_t i = 0; i < ids.size(); ++i) WriteLe16(&group[6 + 14 * i + 12], ids[i]);
  return group;
}

TEST(IcoFile, ReadsBitmapAndPngImagesInOrder) {
  const std::vector<IconImage> images = ParseIcoFile(Ico({{16, 1, 32, Bitmap(32)}, {0, 1, 32, kPng}}));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].width, 16);
  EXPECT_EQ(images[0].bytes, Bitmap(32));
  EXPECT_EQ(images[1].width, 0) << "256 pixels";
  EXPECT_EQ(images[1].bytes, kPng);
}

TEST(IcoFile, TakesPlanesAndBitCountFromTheBitmapWhenTheDirectoryLeavesThemOut) {
  const std::vector<IconImage> images = ParseIcoFile(Ico({{32, 0, 0, Bitmap(8)}, {0, 0, 0, kPng}}));
  EXPECT_EQ(images[0].planes, 1);
  EXPECT_EQ(images[0].bitCount, 8);
  EXPECT_EQ(images[1].bitCount, 0) << "a PNG's directory entry is taken as it is";
}

TEST(IconGroup, ReplacedImagesAreRenumberedAroundIconsThatStay) {
  std::vector<Resource> resources = {
      {ResourceId::Number(kResourceTypeGroupIcon), N(101), kLanguageEnglishUs, 0, Group({1, 2, 3})},
      {ResourceId::Number(kResourceTypeGroupIcon), N(200), kLanguageNeutral, 0, Group({3, 4})},
      {ResourceId::Number(kResourceTypeIcon), N(1), kLanguageEnglishUs, 0, {1}},
      {ResourceId::Number(kResourceTypeIcon), N(2), kLanguageEnglishUs, 0, {2}},
      {ResourceId::Number(kResourceTypeIcon), N(3), kLanguageEnglishUs, 0, {3}},
      {ResourceId::Number(kResourceTypeIcon), N(4), kLanguageEnglishUs, 0, {4}},
  };
  const std::vector<IconImage> images = ParseIcoFile(Ico({{16, 1, 32, Bitmap(32)}, {48, 1, 32, kPng}, {0, 1, 32, kPng}}));
  // Group 101 lists 1, 2 and 3, and group 200 lists 3 and 4. Of the three new images, two reuse
  // ids 1 and 2, while 3 and 4 stay for group 200, so the third image takes 5, the next free id.
  ReplaceIconGroup(resources, 101, images);

  const Resource* group = FindResource(resources, ResourceId::Number(kResourceTypeGroupIcon), N(101), kLanguageEnglishUs);
  ASSERT_NE(group, nullptr);
  // 3 and 4 belong to group 200 and stay; 1 and 2 were only group 101's.
  EXPECT_EQ(IconGroupImageIds(group->bytes), (std::vector<uint16_t>{1, 2, 5}));
  for (uint16_t id : {1, 2, 5}) {
    const Resource* icon = FindResource(resources, ResourceId::Number(kResourceTypeIcon), N(id), kLanguageEnglishUs);
    ASSERT_NE(icon, nullptr) << id;
  }
  // Icon 3 keeps its old bytes because group 200 still lists it.
  EXPECT_EQ(FindResource(resources, ResourceId::Number(kResourceTypeIcon), N(3), kLanguageEnglishUs)->bytes, Bytes{3});
  EXPECT_EQ(FindResource(resources, ResourceId::Number(kResourceTypeIcon), N(5), kLanguageEnglishUs)->bytes, kPng);
  EXPECT_EQ(resources.size(), 2u + 2u + 3u) << "two groups, icons 3 and 4, three new images";
  // The group's entries describe the images.
  EXPECT_EQ(group->bytes[6 + 14], 48);
  EXPECT_EQ(ReadLe32(&group->bytes[6 + 14 + 8]), kPng.size());
}

TEST(IconGroup, RefusesAGroupCutShort) {
  std::vector<Resource> resources = {
      {ResourceId::Number(kResourceTypeGroupIcon), N(101), kLanguageEnglishUs, 0, {0, 0, 1, 0, 9, 0}}};
  EXPECT_THROW(ReplaceIconGroup(resources, 101, ParseIcoFile(Ico({{16, 1, 32, kPng}}))), ToolError);
}

}  // namespace
