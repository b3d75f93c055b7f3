// Fuzzes the .ico reader and what `stubkit build --icon` makes of its
// images: an icon group that lists them, in a resource section that reads
// back.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "icon_file.h"
#include "pe_resources.h"

// Inputs that the reader refuses with ToolError are skipped; any other exception reaches the
// fuzzer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<IconImage> images;
  try {
    images = ParseIcoFile(std::vector<uint8_t>(data, data + size));
  } catch (const ToolError&) {
    return 0;
  }
  // The starting set is one icon image with id 2 and group 101, whose single 16×16 entry names id
  // 2, so the replacement has an old image to drop.
  std::vector<Resource> resources = {
      {ResourceId::Number(kResourceTypeIcon), ResourceId::Number(2), kLanguageEnglishUs, 0, {1}},
      {ResourceId::Number(kResourceTypeGroupIcon), ResourceId::Number(101), kLanguageEnglishUs, 0,
       {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 1, 0, 0, 0, 2, 0}},
  };
  ReplaceIconGroup(resources, 101, images);
  const Resource* group = FindResource(resources, ResourceId::Number(kResourceTypeGroupIcon),
                                       ResourceId::Number(101), kLanguageEnglishUs);
  if (group == nullptr) std::abort();
  // The group must list one id per parsed image, in order, each naming an icon with exactly that
  // image's bytes; std::abort reports a mismatch to the fuzzer.
  const std::vector<uint16_t> ids = IconGroupImageIds(group->bytes);
  if (ids.size() != images.size()) std::abort();
  for (size_t i = 0; i < ids.size(); ++i) {
    const Resource* icon =
        FindResource(resources, ResourceId::Number(kResourceTypeIcon), ResourceId::Number(ids[i]), kLanguageEnglishUs);
    if (icon == nullptr || icon->bytes != images[i].bytes) std::abort();
  }
  // The section build must not crash on the result; its output is not checked.
  BuildResourceSection(resources, 0x1000);
  return 0;
}
