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

// As ReplaceFileInOneStep, with the content written by `produce` to the
// temporary file's descriptor (`path` is `target`, the name that messages
// give), for content too large to hold in memory. Whatever `produce` throws
// propagates, with the temporary file removed and `target` as it was.
void ReplaceFileFromWriter(const std::string& target, mode_t mode,
                           const std::function<void(int descriptor, const std::string& path)>& produce,
                           const WrittenFileCheck& check = {});

// Writes all `size` bytes at `data` to `descriptor`, retrying after
// interruptions and short writes. Throws ToolError naming `path` on failure
// (ENOSPC when the system stored nothing without saying why).
void WriteAll(int descriptor, const uint8_t* data, size_t size, const std::string& path);

// The permission bits of the file at `path`, or those of a new file (0666
// less the umask) when there is none.
mode_t FileMode(const std::string& path);
