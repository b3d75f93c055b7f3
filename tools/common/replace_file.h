// Replacing a file in one step, for every stubkit command that writes one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Inspects the freshly written temporary file at `written` before it is
// renamed into place: returns to accept it, throws ToolError to refuse it.
using WrittenFileCheck = std::function<void(const std::string& written)>;

// Writes `bytes` to a new temporary file beside `target` (same directory,
// created exclusively, permissions `mode`), flushes it to disk, lets `check`
// (if any) examine it, then renames it over `target`.
// On return `target` holds exactly `bytes`. Otherwise throws ToolError naming
// the file and the system's error (or whatever `check` threw); the temporary
// file is then removed and `target` is as it was.
void ReplaceFileInOneStep(const std::string& target, const std::vector<uint8_t>& bytes, mode_t mode,
                          const WrittenFileCheck& check = {});

// The permission bits of the file at `path`, or those of a new file (0666
// less the umask) when there is none.
mode_t FileMode(const std::string& path);
