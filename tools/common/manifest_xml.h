// Application manifests: reading the settings that matter to an installer out
// of one, and writing one from those settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ManifestFacts {
  std::string executionLevel;  // requestedExecutionLevel's level; empty when none
  std::string uiAccess;        // its uiAccess attribute; empty when none
  std::string dpiAware;        // the text of windowsSettings/dpiAware
  std::string dpiAwareness;    // the text of windowsSettings/dpiAwareness
  std::vector<std::string> supportedOs;  // the Ids of compatibility/supportedOS, in order
};

// Reads `bytes` as XML (UTF-8 or UTF-16 with a byte-order mark, as the
// parser detects). Throws ToolError with the reason, and the line where the
// parser has one, when it is not well-formed, holds a document type
// declaration (entities are not expanded, ever), its root is not an
// "assembly" element of "urn:schemas-microsoft-com:asm.v1", or it names more
// than one requestedExecutionLevel.
ManifestFacts ReadManifest(const std::vector<uint8_t>& bytes);

// The Windows versions a manifest can declare, by name ("vista", "7", "8",
// "8.1", "10"; Windows 11 shares 10's id), and their ids.
struct SupportedOsName {
  const char* name;
  const char* id;
};
const std::vector<SupportedOsName>& SupportedOsNames();
// The name for a supportedOS id, or the id itself when it is not one of them.
std::string SupportedOsNameOf(const std::string& id);

// The dpi-aware settings by name: "unaware", "system", "per-monitor",
// "per-monitor-v2"; and the name for what a manifest holds ("" when none
// matches).
bool IsDpiAwareName(const std::string& name);
std::string DpiAwareNameOf(const ManifestFacts& facts);

// A manifest in the stub's layout: requestedExecutionLevel `level` (no
// uiAccess), the dpi setting named by `dpiAware`, and a supportedOS element
// per name of `supportedOs`, which must come from SupportedOsNames.
std::string WriteManifest(const std::string& level, const std::string& dpiAware,
                          const std::vector<std::string>& supportedOs);
