// Writing the payload's tar archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The archive pads its last block up to this size with zeros.
constexpr size_t kTarRecordSize = 10240;

struct TarMember {
  std::string name;           // the header's name field, at most 100 bytes
  const uint8_t* data;        // `size` bytes; may be null when size is 0
  size_t size;
};

// Writes `members` in the given order as a POSIX ustar archive: each a regular
// file (type flag '0', mode 0644, owner 0, time 0, so the same input gives the
// same bytes) holding its full data, never a link to an earlier member of the
// same name or content; then the end-of-archive blocks, and zeros up to a
// multiple of kTarRecordSize.
// Returns the archive. Throws ToolError naming the member when libarchive
// refuses one (the caller is expected to have checked names with
// MemberNameProblem), and std::bad_alloc when memory runs out.
std::vector<uint8_t> WriteTarArchive(const std::vector<TarMember>& members);

// A member taken from a file, read in pieces while the archive is written.
struct TarFileMember {
  std::string name;  // the header's name field, at most 100 bytes
  std::string path;  // the file to read
  uint64_t size;     // its size as found before writing; the file must still have it
};

// Writes the same archive as WriteTarArchive would for these files' contents,
// handing it to `consume` in pieces instead of holding it: memory stays
// bounded whatever the sizes. Throws ToolError naming the file when a file
// cannot be read or no longer has its size, or naming the member when
// libarchive refuses it; rethrows what `consume` throws.
void StreamTarArchive(const std::vector<TarFileMember>& members,
                      const std::function<void(const uint8_t*, size_t)>& consume);

// The size WriteTarArchive gives for members of these data sizes.
uint64_t TarArchiveSize(const std::vector<uint64_t>& memberSizes);
