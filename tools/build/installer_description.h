// The description of an installer: what `stubkit build --config FILE` reads
// (TOML), and what the build's options set over it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "message_texts.h"
#include "version_resource.h"

struct ManifestSettings {
  std::string executionLevel;  // asInvoker, highestAvailable, requireAdministrator; empty: the stub's
  std::string dpiAware;        // see IsDpiAwareName; empty: the stub's
  std::optional<std::vector<std::string>> supportedOs;  // names from SupportedOsNames; unset: the stub's
  std::string file;            // a whole manifest instead of the settings above

  bool Any() const { return !executionLevel.empty() || !dpiAware.empty() || supportedOs || !file.empty(); }
};

struct InstallerDescription {
  std::string output;
  std::string stub;
  std::string icon;
  std::string payload;
  std::vector<std::string> members;  // [NAME=]FILE, in order
  VersionSettings version;
  ManifestSettings manifest;
  MessageTexts messages;
};

// Reads the description file at `path`; relative paths in it are taken from
// the file's directory. Throws ToolError "PATH:LINE: reason" for a file that
// is not TOML, an unknown key, a value of the wrong type and a bad value, and
// "cannot read ..." when the file cannot be read or exceeds 1 MiB.
InstallerDescription ReadInstallerDescription(const std::string& path);

// The same over `text`, with `path` naming it in messages and giving the
// directory that relative paths start from.
InstallerDescription ParseInstallerDescription(const std::string& text, const std::string& path);

// Whether `option` is one of those SetDescriptionOption takes.
bool IsDescriptionOption(const std::string& option);

// Sets what option `option` (with its value) says in `into`: --file-version,
// --product-version, --version-language LANG (each adds one), --version-string
// [LANG:]KEY=VALUE, --execution-level, --dpi-aware, --supported-os LIST (comma
// separated; "" declares none), --manifest FILE, --message [LANG:]KEY=TEXT.
// Returns false for another option; throws ToolError for a bad value.
bool SetDescriptionOption(const std::string& option, const std::string& value, InstallerDescription& into);

// `options` set over `file`: every setting the options give replaces the
// file's (members as a whole, version strings and message texts key by key).
void ApplyOptionsOver(InstallerDescription& file, const InstallerDescription& options);
