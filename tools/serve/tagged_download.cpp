#include "tagged_download.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "byte_order.h"
#include "tool_error.h"

namespace {

}  // namespace

bool IsServableName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::vector<Piece> PatchedPieces(ByteView file, const ReservedTagPatch& patch, const uint8_t (&checksum)[4],
                                 uint64_t first, uint64_t length) {
  struct Change {
    uint64_t offset;
    const uint8_t* bytes;
    size_t size;
  };
  Change changes[] = {{patch.checksumOffset, checksum, sizeof(checksum)},
                      {patch.recordOffset, patch.recordAfter.data(), patch.recordAfter.size()}};
  if (changes[1].offset < changes[0].offset) std::swap(changes[0], changes[1]);

  std::vector<Piece> pieces;
  const uint64_t end = first + length;
  uint64_t at = first;
  auto take = [&](const uint8_t* bytes, uint64_t from, uint64_t to) {  // [from, to) of the file, held at `bytes`
    const uint64_t begin = std::max(from, at);
    const uint64_t stop = std::min(to, end);
    if (begin >= stop) return;
    pieces.push_back(Piece{bytes + (begin - from), static_cast<size_t>(stop - begin)});
    at = stop;
  };
  for (const Change& change : changes) {
    take(file.data() + at, at, change.offset);
    take(change.bytes, change.offset, change.offset + change.size);
  }
  take(file.data() + at, at, end);
  return pieces;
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
  } catch (const ToolError& error) {
    throw DownloadRefused{404, std::string("not a signed stub with a reserved tag record: ") + error.what()};
  }
  try {
    patch_ = *PlanReservedTag(file_->View(), tag);
    WriteLe32(checksum_, patch_.checksumAfter);
  } catch (const ToolError& error) {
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
