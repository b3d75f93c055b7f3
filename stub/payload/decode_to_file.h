// Decoding the payload resource into the archive file.
#pragma once

#include <windows.h>

#include <cstdint>

// Decodes `payload` (LZMA-alone, then the BCJ2 stream header and four streams;
// read in place, `length` bytes) in memory and writes the archive to `file`,
// a handle open for writing, with one WriteFile call of N bytes.
// Returns 0 on success; -1 when the payload is shorter than 13 bytes, the LZMA
// stage fails (including a stream that does not yield exactly its declared
// size), memory for the decoding cannot be had, or the write fails or is
// short; 1 when the BCJ2 stage fails (including stream sizes that do not fit
// the filtered archive). Leaves the file position after what was written.
// No memory is held on return.
// When `failure` is given it receives which of those it was (kNone on success),
// since -1 stands for three different faults.
enum class PayloadFileFailure : uint8_t {
  kNone,
  kInvalidPayload,  // too short, or the LZMA or BCJ2 stage failed
  kOutOfMemory,     // an allocation for the decoding was refused
  kWriteFailed,     // WriteFile failed or wrote less than the archive
};
int32_t DecodePayloadToFile(const uint8_t* payload, uint32_t length, HANDLE file,
                            PayloadFileFailure* failure = nullptr);

// Decodes a payload that DecodesInMemory turns away, with the same two stages
// streamed: the filtered archive goes to `scratch` (open for reading and
// writing, empty) and the archive to `file`. Peak memory is the LZMA
// dictionary and table plus a few MiB of fixed buffers, whatever the sizes.
// Returns what DecodePayloadToFile would for the same payload (0, -1 or 1),
// and the same failure kinds; a failed read or write of either file is
// kWriteFailed. Leaves the position of `file` after what was written;
// `scratch` holds whatever was written to it.
int32_t DecodeLargePayloadToFile(const uint8_t* payload, uint32_t length, HANDLE scratch, HANDLE file,
                                 PayloadFileFailure* failure = nullptr);
