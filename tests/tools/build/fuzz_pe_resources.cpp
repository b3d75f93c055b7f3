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
  // What was written reads back unchanged, and a second rewrite is a no-op.
  if (!SameResources(ReadResources(rewritten, ParsePeFile(rewritten)), resources)) std::abort();
  if (RewriteResources(rewritten, resources) != rewritten) std::abort();
  return 0;
}
