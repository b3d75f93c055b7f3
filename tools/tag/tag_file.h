// Reading a whole file (replacing one is ReplaceFileInOneStep, replace_file.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "replace_file.h"

// The bytes of the file at `path`. Throws ToolError naming the file and the
// system's reason when it cannot be read.
std::vector<uint8_t> ReadWholeFile(const std::string& path);
