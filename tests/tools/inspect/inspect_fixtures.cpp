/*
 * Builds small test inputs: version-info blocks, a compressed tar payload, and a PE image carrying
 * them as resources. Block is the one builder of version-info nodes. VersionInfoBlock nests Block
 * calls from the inside out: string entries, then their table, StringFileInfo and VarFileInfo,
 * then the root. StubLikeImage gathers the resources and writes them into the image that MakeImage
 * returns.
 */
#include "inspect_fixtures.h"

#include "payload_encoder.h"
#include "pe_resources.h"
#include "resource_rewrite.h"
#include "tar_builder.h"
#include "test_data.h"
#include "test_image.h"

namespace {

void Align4(Bytes& bytes) {
  while (bytes.size() % 4 != 0) bytes.push_back(0);
}

// Each UTF-16 unit is written low byte first, then a two-byte zero terminator follows. For
// example, u"A" becomes 41 00 00 00.
void AppendUtf16(Bytes& bytes, const std::u16string& text) {
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  bytes.insert(bytes.end(), {0, 0});
}

// One block: length, value length, type, key, value, children, each start
// aligned to 4 bytes.
Bytes Block(const std::u16string& key, const Bytes& value, uint16_t valueLength, bool text,
            const std::vector<Bytes>& children = {}) {
  // Six zero bytes hold the three 16-bit header fields. They are filled in at the end, because the
  // length must cover the key, the value and every child.
  Bytes block(6, 0);
  AppendUtf16(block, key);
  Align4(block);
  block.insert(block.end(), value.begin(), value.end());
  for (const Bytes& child : children) {
    Align4(block);
    block.insert(block.end(), child.begin(), child.end());
  }
  // The length is the block's final size, including the padding before each child, written
  // little-endian.
  block[0] = static_cast<uint8_t>(block.size());
  block[1] = static_cast<uint8_t>(block.size() >> 8);
  block[2] = static_cast<uint8_t>(valueLength);
  block[4] = text ? 1 : 0;
  return block;
}

Resource MakeResource(ResourceId type, ResourceId name, uint16_t language, Bytes bytes) {
  Resource resource;
  resource.type = std::move(type);
  resource.name = std::move(name);
  resource.language = language;
  resource.bytes = std::move(bytes);
  return resource;
}

}  // namespace

Bytes VersionInfoBlock(const std::vector<std::pair<std::u16string, std::u16string>>& strings) {
  std::vector<Bytes> entries;
  for (const auto& entry : strings) {
    Bytes value;
    AppendUtf16(value, entry.second);
    entries.push_back(Block(entry.first, value, static_cast<uint16_t>(entry.second.size() + 1), true));
  }
  // The fixed part is 52 bytes of 0xEE, and the root declares 52 as its value length.
  const Bytes fixed(52, 0xEE);
  const Bytes table = Block(u"040904b0", {}, 0, true, entries);
  const Bytes stringInfo = Block(u"StringFileInfo", {}, 0, true, {table});
  // The Translation value is the table key "040904b0" as two little-endian 16-bit halves.
  const Bytes varInfo = Block(u"VarFileInfo", {}, 0, true, {Block(u"Translation", {9, 4, 0xB0, 4}, 4, false)});
  return Block(u"VS_VERSION_INFO", fixed, 52, false, {stringInfo, varInfo});
}

std::vector<std::pair<std::u16string, std::u16string>> StubVersionStrings() {
  return {{u"FileDescription", u"Zin Update Setup"},
          {u"FileVersion", u"1.5.5.5"},
          {u"OriginalFilename", u"ZinUpdateSetup.exe"}};
}

Bytes SamplePayload() {
  TarBuilder tar;
  tar.Member("readme.txt", "read me").Member("Setup.exe", X86LikeCode(30000)).Member("core.dll", PatternData(3000));
  tar.End();
  return EncodePayload(tar.Bytes().data(), tar.Bytes().size());
}

Bytes StubLikeImage(const Bytes& payload,
                    const std::vector<std::pair<std::u16string, std::u16string>>& versionStrings,
                    const Bytes& checkRecord) {
  std::vector<Resource> resources;
  resources.push_back(MakeResource(ResourceId::Name(u"ZINUPDATE"), ResourceId::Number(1), kLanguageNeutral,
                                   {1, 0, 0, 0}));
  resources.push_back(MakeResource(ResourceId::Number(kResourceTypeVersion), ResourceId::Number(1),
                                   kLanguageEnglishUs, VersionInfoBlock(versionStrings)));
  // The payload and the check record are added only when non-empty, under the same name "B" with
  // ids 102 and 103.
  if (!payload.empty()) {
    resources.push_back(MakeResource(ResourceId::Name(u"B"), ResourceId::Number(102), kLanguageNeutral, payload));
  }
  if (!checkRecord.empty()) {
    resources.push_back(MakeResource(ResourceId::Name(u"B"), ResourceId::Number(103), kLanguageNeutral, checkRecord));
  }
  return RewriteResources(MakeImage(ImageSpec()), resources);
}
