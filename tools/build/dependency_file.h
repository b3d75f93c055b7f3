// Make-style dependency files, which build systems (Ninja, Make, CMake's
// DEPFILE) read to rebuild an output when one of its inputs changes.
#pragma once

#include <string>
#include <vector>

// Writes "OUTPUT: INPUT..." to `path`, each name with blanks, '#', '\' and
// ':' escaped by a backslash and '$' doubled, replacing `path` in one step.
// Throws ToolError when it cannot be written.
void WriteDependencyFile(const std::string& path, const std::string& output, const std::vector<std::string>& inputs);
