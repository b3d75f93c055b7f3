// Icon files (.ico) and the icon resources made from them: a group resource
// (RT_GROUP_ICON) that lists the images, and one RT_ICON resource per image.
#pragma once

#include <cstdint>
#include <vector>

#include "pe_resources.h"

struct IconImage {
  uint8_t width = 0;   // pixels; 0 means 256
  uint8_t height = 0;  // pixels; 0 means 256
  uint8_t colorCount = 0;
  uint16_t planes = 0;
  uint16_t bitCount = 0;
  std::vector<uint8_t> bytes;  // a PNG file, or a BITMAPINFOHEADER (or V4/V5) and the bitmap
};

// The images of an .ico file, in the file's order.
// Throws ToolError saying what is wrong when the file is not an icon file (a
// cursor file included), lists no images, or has an image that lies outside
// the file, overlaps the directory, or is neither PNG nor a bitmap without its
// file header. Where the directory leaves a bitmap's planes or bit count at 0,
// they are taken from its BITMAPINFOHEADER.
std::vector<IconImage> ParseIcoFile(const std::vector<uint8_t>& file);

// The RT_ICON ids that the icon group `group` (RT_GROUP_ICON bytes) lists.
// Throws ToolError when the group's header or entries are cut short.
std::vector<uint16_t> IconGroupImageIds(const std::vector<uint8_t>& group);

// Replaces icon group `groupId` (in whichever languages it has) and the images
// it lists with `images`: a new group in the old group's language (English,
// United States when there was none) and one RT_ICON per image, numbered from
// 1 upwards, skipping ids that other RT_ICON resources keep. An old image
// that another group also lists stays; every other resource is left alone.
// Throws ToolError when `images` is empty or an old group is cut short.
void ReplaceIconGroup(std::vector<Resource>& resources, uint16_t groupId, const std::vector<IconImage>& images);
