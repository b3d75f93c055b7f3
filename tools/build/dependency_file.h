// Make-style dependency files, which build systems (Ninja, Make, CMake's
// DEPFILE) read to rebuild an output when one of its inputs changes.
#pragma once

#include <string>
#include <vector>

// The file of a [NAME=]FILE member (split at the first '=', as the payload
// builder does).
std::string MemberFileOf(const std::string& spec);

// Writes "OUTPUT: INPUT..." to `path`, each name with blanks, '#', '\' and
// ':' escaped by a backslash and '$' doubled, replacing `path` in one step.
// Throws ToolError when it cannot be written.
void WriteDependencyFile(const std::string& path, const std::string& output, const std::vector<std::string>& inputs);
