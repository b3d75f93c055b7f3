/*
 * Builds the version and manifest resources a description asks for and sets them, with its message
 * texts, over the stub's resource list. ManifestBytes either takes a whole manifest file that
 * ReadManifest accepts, or writes a new manifest from the given settings laid over the stub's own;
 * the string table is handled last.
 */
#include "installer_resources.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "language_names.h"
#include "manifest_xml.h"
#include "tool_error.h"

namespace {

constexpr size_t kMaxManifestSize = 64 * 1024;
constexpr uint16_t kVersionResourceId = 1;
constexpr uint16_t kManifestResourceId = 1;

std::vector<uint8_t> ReadManifestFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    throw ToolError("cannot read manifest file '" + path + "': " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw ToolError("manifest file '" + path + "' is not a regular file");
  // Checked from stat first so a large file is refused without being read.
  if (static_cast<uint64_t>(st.st_size) > kMaxManifestSize)
    throw ToolError("manifest file '" + path + "' is larger than 64 KiB");
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ToolError("cannot read manifest file '" + path + "': " + std::strerror(errno));
  // Checked again on the bytes read, since the file can grow between stat and the read.
  if (bytes.size() > kMaxManifestSize) throw ToolError("manifest file '" + path + "' is larger than 64 KiB");
  return bytes;
}

std::vector<uint8_t> ManifestBytes(const std::vector<Resource>& resources, const ManifestSettings& settings) {
  if (!settings.file.empty()) {
    std::vector<uint8_t> bytes = ReadManifestFile(settings.file);
    try {
      // The file's bytes are used exactly as read; ReadManifest only decides whether they are
      // accepted, and its facts are dropped.
      ReadManifest(bytes);
    } catch (const ToolError& error) {
      throw ToolError("manifest file '" + settings.file + "' cannot be used: " + error.what());
    }
    return bytes;
  }
  // Settings not given keep what the stub's manifest says.
  std::string level = "asInvoker";
  std::string dpi = "per-monitor";
  std::vector<std::string> supported;
  const Resource* own = FindResource(resources, ResourceId::Number(kResourceTypeManifest),
                                     ResourceId::Number(kManifestResourceId), kLanguageNeutral);
  if (own != nullptr) {
    ManifestFacts facts;
    try {
      facts = ReadManifest(own->bytes);
    } catch (const ToolError& error) {
      throw ToolError(std::string("the stub's own manifest cannot be read: ") + error.what());
    }
    if (!facts.executionLevel.empty()) level = facts.executionLevel;
    if (!DpiAwareNameOf(facts).empty()) dpi = DpiAwareNameOf(facts);
    // Ids that SupportedOsNameOf returns unchanged have no name and are left out of the rewritten
    // manifest.
    for (const std::string& id : facts.supportedOs) {
      const std::string name = SupportedOsNameOf(id);
      if (name != id) supported.push_back(name);
    }
  }
  if (!settings.executionLevel.empty()) level = settings.executionLevel;
  if (!settings.dpiAware.empty()) dpi = settings.dpiAware;
  // A set but empty list replaces the stub's and declares no systems.
  if (settings.supportedOs) supported = *settings.supportedOs;
  const std::string xml = WriteManifest(level, dpi, supported);
  return std::vector<uint8_t>(xml.begin(), xml.end());
}

}  // namespace

void ApplyInstallerSettings(std::vector<Resource>& resources, const InstallerDescription& description,
                            const std::string& fileName) {
  const VersionSettings& version = description.version;
  if (version.Any()) {
    // If the block's languages are only en-US, strings given for de-DE throw here, before any
    // resource changes.
    const std::vector<uint16_t> languages = VersionLanguages(version);
    for (const auto& entry : version.languageStrings) {
      bool listed = false;
      for (uint16_t language : languages) listed = listed || language == entry.first;
      if (!listed)
        throw ToolError("version strings are given for " + LanguageNameOf(entry.first) +
                        ", which is not among the version block's languages");
    }
    std::vector<uint8_t> block = BuildVersionResource(version, fileName);
    RemoveResources(resources, ResourceId::Number(kResourceTypeVersion), ResourceId::Number(kVersionResourceId));
    PutResource(resources, {ResourceId::Number(kResourceTypeVersion), ResourceId::Number(kVersionResourceId),
                            languages.front(), 0, std::move(block)});
  }
  if (description.manifest.Any()) {
    // Built before the old manifest is removed, since ManifestBytes reads the stub's manifest from
    // this same list.
    std::vector<uint8_t> manifest = ManifestBytes(resources, description.manifest);
    RemoveResources(resources, ResourceId::Number(kResourceTypeManifest), ResourceId::Number(kManifestResourceId));
    PutResource(resources, {ResourceId::Number(kResourceTypeManifest), ResourceId::Number(kManifestResourceId),
                            kLanguageNeutral, 0, std::move(manifest)});
  }
  // Called in every case; PutMessageTexts returns at once when no texts are given.
  PutMessageTexts(resources, description.messages);
}
