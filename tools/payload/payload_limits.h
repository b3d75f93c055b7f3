// How large a payload the stub can carry and still run.
#pragma once

#include <cstdint>
#include <string>

// The payload resource is mapped with the stub's image, so the whole image
// must find one free stretch of a 32-bit process's address space when the
// system loads it. Measured under Wine (bench/large/run, "ceiling"): the
// largest payload of incompressible content whose stub still loads and runs.
// Above it, the system refuses to start the stub at all.
constexpr uint64_t kLargestRunnablePayload = 1536ull << 20;

// A warning for a payload of `payloadSize` bytes above that bound, or an
// empty string.
inline std::string RunnableSizeWarning(uint64_t payloadSize) {
  if (payloadSize <= kLargestRunnablePayload) return {};
  return "the payload is " + std::to_string(payloadSize) + " bytes; stubs with payloads above " +
         std::to_string(kLargestRunnablePayload) +
         " bytes may not start at all on 32-bit Windows address spaces. Leave out files that do not compress, or "
         "ship them beside the installer";
}
