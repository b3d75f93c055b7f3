// Small inputs for the inspection tests and the fuzzer's seeds: version
// resources, payloads and a stub-like PE image carrying them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A VS_VERSIONINFO block as a resource compiler writes it: a fixed part,
// StringFileInfo with one table holding `strings` in order, VarFileInfo.
Bytes VersionInfoBlock(const std::vector<std::pair<std::u16string, std::u16string>>& strings);

// The version strings of our stub.
std::vector<std::pair<std::u16string, std::u16string>> StubVersionStrings();

// A payload of a few members: "readme.txt", "Setup.exe" (x86-like code, the
// setup program) and "core.dll".
Bytes SamplePayload();

// A 32-bit PE image (tests' test_image) given the resources our stub has:
// the "ZINUPDATE" marker, a version block with `versionStrings`, and, when
// `payload` is not empty, the payload resource "B" 102; when `checkRecord` is
// not empty, also the check record "B" 103.
Bytes StubLikeImage(const Bytes& payload,
                    const std::vector<std::pair<std::u16string, std::u16string>>& versionStrings = StubVersionStrings(),
                    const Bytes& checkRecord = {});
