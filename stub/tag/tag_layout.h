// The tag record, as the stub reads it and stubkit writes it: the magic
// "Gact2.0Kexta", a big-endian 16-bit length L, then L bytes of text, anywhere
// inside the certificate table of a signed image.
#pragma once

#include <cstdint>

// The tag magic, twelve ASCII bytes without a terminator.
constexpr char kTagMagic[12] = {'G', 'a', 'c', 't', '2', '.', '0', 'K', 'e', 'x', 't', 'a'};
constexpr uint32_t kTagMagicSize = sizeof(kTagMagic);
// Magic plus the 16-bit length field: the record's header.
constexpr uint32_t kTagRecordHeaderSize = kTagMagicSize + 2;
// Longest text the stub accepts: a length field of 0xFFFF is refused.
constexpr uint32_t kMaxTagLength = 0xFFFE;
