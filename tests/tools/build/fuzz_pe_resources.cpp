// Fuzzes the input side of `stubkit build` over any bytes taken as a stub:
// the PE reader, the resource directory reader, the icon group reader, and
// the rewrite, whose output must read back as exactly what went in.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "icon_file.h"
#include "pe_file.h"
#include "pe_resources.h"
#include "resource_rewrite.h"

namespace {

bool SameResources(const std::vector<Resource>& a, const std::vector<Resource>& b) {
  if (a.size() != b.size()) return false;
  for (const Resource& resource : a) {
    const Resource* other = FindResource(b, resource.type, resource.name, resource.language);
    if (other == nullptr || other->bytes != resource.bytes || other->codePage != resource.codePage) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  std::vector<Resource> resources;
  try {
    resources = ReadResources(file, ParsePeFile(file));
  } catch (const ToolError&) {
    return 0;
  }
  try {
    ReplaceIconGroup(resources, 101, {IconImage{16, 16, 0, 1, 32, {0x89, 'P', 'N', 'G'}}});
  } catch (const ToolError&) {
  }
  std::vector<uint8_t> rewritten;
  try {
    rewritten = RewriteResources(file, resources);
  } catch (const ToolError&) {
    return 0;
  }
  // What was written reads back unchanged. Rewritten in place, a second
  // rewrite changes nothing; otherwise (a section was appended because the
  // old one could not safely move) it may append again, or find no room.
  const PeFile before = ParsePeFile(file);
  const PeFile after = ParsePeFile(rewritten);
  if (!SameResources(ReadResources(rewritten, after), resources)) std::abort();
  const bool inPlace = after.sections.size() == before.sections.size();
  std::vector<uint8_t> again;
  try {
    again = RewriteResources(rewritten, resources);
  } catch (const ToolError&) {
    if (inPlace) std::abort();
    return 0;  // the appended section header took the headers' last room
  }
  if (inPlace && again != rewritten) std::abort();
  if (!SameResources(ReadResources(again, ParsePeFile(again)), resources)) std::abort();
  return 0;
}
