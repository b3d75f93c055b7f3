// The Authenticode signature of a PE file: who signed it, with which digest,
// and whether the file still has the digest that was signed. The PKCS#7
// structures are decoded by OpenSSL; nothing here checks certificate chains
// or the signer's signature over the signed attributes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file_reader.h"

// Where the parts of a file that its Authenticode digest leaves out lie. The
// caller reads them from the PE headers (both offsets depend on the optional
// header's kind); tableOffset 0 means the file is not signed.
struct AuthenticodeLayout {
  uint32_t checksumOffset = 0;       // the optional header's 4-byte CheckSum
  uint32_t securityEntryOffset = 0;  // data directory 4, 8 bytes
  uint32_t tableOffset = 0;          // the certificate table
  uint32_t tableSize = 0;
};

struct SignatureReport {
  bool present = false;  // the security entry names a certificate table
  // Why the signature could not be read, as a sentence; empty when it could.
  std::string problem;
  std::string signerSubject;    // the signing certificate's subject, one line
  std::string digestAlgorithm;  // "sha256", "sha1", ...
  std::vector<uint8_t> signedDigest;
  std::vector<uint8_t> fileDigest;  // computed over the file as it is now

  bool DigestMatches() const { return !signedDigest.empty() && signedDigest == fileDigest; }
};

// Reads the signature in the first entry of the certificate table of `file`
// and recomputes the file's digest with the algorithm it names. Never throws
// for any input bytes (std::bad_alloc aside): what cannot be read is said in
// `problem`, with the fields found up to there filled in.
SignatureReport InspectSignature(const std::vector<uint8_t>& file, const AuthenticodeLayout& layout);
// The same for a file of `fileSize` bytes read through `read`, of which
// `file` holds at least the certificate table at its offset (when the table
// lies in the file); the digest reads the file a piece at a time.
SignatureReport InspectSignature(const uint8_t* file, const FileReader& read, uint64_t fileSize,
                                 const AuthenticodeLayout& layout);

// The Authenticode digest of `file` with the named OpenSSL digest: every byte
// except the CheckSum field, the security entry and the certificate table.
// Empty when the digest is unknown or the layout does not fit the file (the
// regions out of order or past its end).
std::vector<uint8_t> AuthenticodeDigest(const std::vector<uint8_t>& file, const AuthenticodeLayout& layout,
                                        const std::string& algorithm);
// The same over a file of `fileSize` bytes read through `read`, 1 MiB at a time.
std::vector<uint8_t> AuthenticodeDigest(const FileReader& read, uint64_t fileSize, const AuthenticodeLayout& layout,
                                        const std::string& algorithm);
