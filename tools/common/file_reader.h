// Reading a file a piece at a time, from memory or from an open file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Fills `out` with the `size` bytes at file offset `offset`, which the caller
// has checked lie in the file; throws ToolError when it cannot.
using FileReader = std::function<void(uint64_t offset, uint8_t* out, size_t size)>;
