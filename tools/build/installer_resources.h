// The publisher's version block, manifest and message texts, written into
// the stub's resources.
#pragma once

#include <string>
#include <vector>

#include "installer_description.h"
#include "pe_resources.h"

// Sets over `resources` (the stub's) what `description` gives, and nothing
// else: with version settings, one version resource (id 1, in the first
// language) replaces every version resource; with manifest settings, a
// manifest in the stub's layout (settings not given keep the stub's) or the
// named manifest file replaces the manifest (id 1, language neutral); with
// message texts, the string-table blocks of PutMessageTexts. `fileName` is
// the installer's file name, the default OriginalFilename.
// Throws ToolError naming what is wrong: a version string for a language
// the block does not list, a manifest file that cannot be read, exceeds
// 64 KiB or that ReadManifest refuses, a stub manifest that cannot be read
// when settings must be laid over it, or what the writers refuse.
void ApplyInstallerSettings(std::vector<Resource>& resources, const InstallerDescription& description,
                            const std::string& fileName);
