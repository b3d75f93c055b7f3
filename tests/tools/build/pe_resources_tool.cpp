// Test helper over the PE resource reader and writer:
//   pe_resources_tool list FILE
//       one line per resource, in directory order:
//       TYPE NAME LANGUAGE CODEPAGE SIZE FNV1A64 (language and code page in
//       hex, the hash of the bytes in hex; names as "#123" or the string)
//   pe_resources_tool rewrite IN OUT [TYPE NAME LANGUAGE FILE]...
//       writes IN with its resources rewritten, each TYPE NAME LANGUAGE
//       (numbers as "#123", language in hex) added or replaced by FILE's bytes
// Exit 0 on success, 1 with the reason on stderr.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pe_file.h"
#include "pe_resources.h"
#include "resource_rewrite.h"

namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolError("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

ResourceId ParseId(const std::string& text) {
  if (!text.empty() && text[0] == '#') return ResourceId::Number(static_cast<uint16_t>(std::stoul(text.substr(1))));
  return ResourceId::Name(std::u16string(text.begin(), text.end()));
}

uint64_t Fnv1a64(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3ull;
  return hash;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "list" && argc == 3) {
      const std::vector<uint8_t> file = ReadFile(argv[2]);
      for (const Resource& r : ReadResources(file, ParsePeFile(file))) {
        std::printf("%s %s %04x %x %zu %016llx\n", r.type.Text().c_str(), r.name.Text().c_str(), r.language,
                    r.codePage, r.bytes.size(), static_cast<unsigned long long>(Fnv1a64(r.bytes)));
      }
      return 0;
    }
    if (command == "rewrite" && argc >= 4 && (argc - 4) % 4 == 0) {
      const std::vector<uint8_t> file = ReadFile(argv[2]);
      std::vector<Resource> resources = ReadResources(file, ParsePeFile(file));
      for (int i = 4; i < argc; i += 4) {
        Resource added;
        added.type = ParseId(argv[i]);
        added.name = ParseId(argv[i + 1]);
        added.language = static_cast<uint16_t>(std::stoul(argv[i + 2], nullptr, 16));
        added.bytes = ReadFile(argv[i + 3]);
        PutResource(resources, added);
      }
      const std::vector<uint8_t> out = RewriteResources(file, resources);
      std::ofstream(argv[3], std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                     static_cast<std::streamsize>(out.size()));
      return 0;
    }
    std::fprintf(stderr, "usage: pe_resources_tool list FILE | rewrite IN OUT [TYPE NAME LANGUAGE FILE]...\n");
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pe_resources_tool: %s\n", error.what());
    return 1;
  }
}
