// How large a payload the stub can carry and still run.
#pragma once

#include <cstdint>
#include <string>

// The payload resource is mapped with the stub's image, so the whole image
// must find one free stretch of a 32-bit process's 2 GiB address space below
// the system DLLs. Measured under Wine (bench/large/run, "ceiling"): a stub
// whose payload is 1920 MiB of bytes that do not compress loads and runs its
// setup program; at 1984 MiB the system DLLs no longer fit beside the image
// and the process dies at start-up (0xC0000135). Windows places its DLLs
// differently, so the margin there may be smaller.
constexpr uint64_t kLargestRunnablePayload = 1920ull << 20;

// A warning for a payload of `payloadSize` bytes above that bound, or an
// empty string.
inline std::string RunnableSizeWarning(uint64_t payloadSize) {
  if (payloadSize <= kLargestRunnablePayload) return {};
  return "the payload is " + std::to_string(payloadSize) + " bytes, above the " +
         std::to_string(kLargestRunnablePayload) +
         " bytes with which a stub was seen to start: a 32-bit process may not be able to load it at all. "
         "Leave out files that do not compress, or ship them beside the installer";
}
