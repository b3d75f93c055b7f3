#include "tagged_download.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "byte_order.h"
#include "tag_error.h"
#include "tool_error.h"

namespace {

// Lays `bytes` (which belong at `at` in the file) over `out`, which holds the
// file's bytes from `offset`, `size` of them.
void Overlay(uint64_t at, const uint8_t* bytes, size_t count, uint64_t offset, uint8_t* out, size_t size) {
  const uint64_t begin = std::max(at, offset);
  const uint64_t end = std::min(at + count, offset + size);
  if (begin >= end) return;
  std::memcpy(out + (begin - offset), bytes + (begin - at), static_cast<size_t>(end - begin));
}

}  // namespace

bool IsServableName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

void ReadPatched(ByteView file, const ReservedTagPatch& patch, uint64_t offset, uint8_t* out, size_t size) {
  std::memcpy(out, file.data() + offset, size);
  Overlay(patch.recordOffset, patch.recordAfter.data(), patch.recordAfter.size(), offset, out, size);
  uint8_t checksum[4];
  WriteLe32(checksum, patch.checksumAfter);
  Overlay(patch.checksumOffset, checksum, sizeof(checksum), offset, out, size);
}

TaggedDownload::TaggedDownload(int directory, const std::string& name, const std::string& tag) {
  if (!IsServableName(name)) throw DownloadRefused{404, "not a servable file name"};
  const int descriptor = ::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (descriptor < 0) throw DownloadRefused{404, std::string("cannot open it: ") + std::strerror(errno)};
  PeLayout layout;
  try {
    file_ = std::make_unique<MappedFile>(descriptor, name);
    layout = ReadPeLayout(file_->View());
    if (FindTagRecord(file_->View()).kind != RecordKind::Reserved) {
      throw DownloadRefused{404, "not a signed stub with a reserved tag record"};
    }
  } catch (const TagError& error) {
    throw DownloadRefused{404, std::string("not a signed stub with a reserved tag record: ") + error.what()};
  }
  try {
    patch_ = *PlanReservedTag(file_->View(), tag);
  } catch (const TagError& error) {
    throw DownloadRefused{400, error.what()};
  }

  const ByteView view = file_->View();
  uint8_t size[8];
  WriteLe64(size, view.size());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), size, sizeof(size)) != 1 ||
      EVP_DigestUpdate(context.get(), view.data() + layout.checksumOffset, 4) != 1 ||
      EVP_DigestUpdate(context.get(), view.data() + layout.securityEntryOffset, 8) != 1 ||
      EVP_DigestUpdate(context.get(), view.data() + layout.tableOffset, layout.tableSize) != 1 ||
      EVP_DigestUpdate(context.get(), tag.data(), tag.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &digestSize) != 1) {
    throw ToolError("OpenSSL cannot compute a SHA-256 digest");
  }
  static const char kHex[] = "0123456789abcdef";
  etag_ = "\"";
  for (size_t i = 0; i < 16; ++i) {
    etag_ += kHex[digest[i] >> 4];
    etag_ += kHex[digest[i] & 15];
  }
  etag_ += "\"";
}
