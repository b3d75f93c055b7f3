#include "tag_journal.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "byte_order.h"
#include "descriptor.h"
#include "tag_file.h"
#include "tool_error.h"

namespace {

const char kUndoMagic[] = "stubkit-undo 1\n";
constexpr size_t kUndoMagicSize = sizeof(kUndoMagic) - 1;
constexpr size_t kDigestSize = SHA256_DIGEST_LENGTH;
// No span the tag tool writes comes near this; it bounds what a damaged
// record can make the decoder allocate.
constexpr uint32_t kLargestSpan = 1u << 20;

void Append64(Bytes& to, uint64_t value) {
  uint8_t bytes[8];
  WriteLe64(bytes, value);
  to.insert(to.end(), bytes, bytes + 8);
}

void Append32(Bytes& to, uint32_t value) {
  uint8_t bytes[4];
  WriteLe32(bytes, value);
  to.insert(to.end(), bytes, bytes + 4);
}

enum class SpanState { Foreign, MidEdit, Finished };

// Where the edit stands in the file: Finished when every span holds its new
// bytes, MidEdit when every byte holds its old or its new value (an edit cut
// short anywhere), Foreign otherwise (another file).
SpanState StateOfSpans(int descriptor, const std::string& path, const UndoRecord& record) {
  bool finished = true;
  for (const UndoRecord::Span& span : record.spans) {
    Bytes now(span.bytes.size());
    const ssize_t got = ::pread(descriptor, now.data(), now.size(), static_cast<off_t>(span.offset));
    if (got < 0) throw ToolError("cannot read " + path + ": " + std::strerror(errno));
    if (static_cast<size_t>(got) != now.size()) return SpanState::Foreign;
    for (size_t i = 0; i < now.size(); ++i) {
      if (now[i] != span.bytes[i] && now[i] != span.after[i]) return SpanState::Foreign;
    }
    finished = finished && now == span.after;
  }
  return finished ? SpanState::Finished : SpanState::MidEdit;
}

}  // namespace

Bytes EncodeUndoRecord(const UndoRecord& record) {
  Bytes encoded(kUndoMagic, kUndoMagic + kUndoMagicSize);
  Append64(encoded, record.device);
  Append64(encoded, record.inode);
  Append64(encoded, record.size);
  Append32(encoded, static_cast<uint32_t>(record.spans.size()));
  for (const UndoRecord::Span& span : record.spans) {
    Append64(encoded, span.offset);
    Append32(encoded, static_cast<uint32_t>(span.bytes.size()));
    encoded.insert(encoded.end(), span.bytes.begin(), span.bytes.end());
    encoded.insert(encoded.end(), span.after.begin(), span.after.end());
  }
  uint8_t digest[kDigestSize];
  SHA256(encoded.data(), encoded.size(), digest);
  encoded.insert(encoded.end(), digest, digest + kDigestSize);
  return encoded;
}

std::optional<UndoRecord> DecodeUndoRecord(const Bytes& encoded) {
  if (encoded.size() < kUndoMagicSize + 28 + kDigestSize) return std::nullopt;
  if (std::memcmp(encoded.data(), kUndoMagic, kUndoMagicSize) != 0) return std::nullopt;
  const size_t body = encoded.size() - kDigestSize;
  uint8_t digest[kDigestSize];
  SHA256(encoded.data(), body, digest);
  if (std::memcmp(digest, encoded.data() + body, kDigestSize) != 0) return std::nullopt;

  UndoRecord record;
  size_t at = kUndoMagicSize;
  record.device = ReadLe64(&encoded[at]);
  record.inode = ReadLe64(&encoded[at + 8]);
  record.size = ReadLe64(&encoded[at + 16]);
  const uint32_t count = ReadLe32(&encoded[at + 24]);
  at += 28;
  for (uint32_t i = 0; i < count; ++i) {
    if (body - at < 12) return std::nullopt;
    UndoRecord::Span span;
    span.offset = ReadLe64(&encoded[at]);
    const uint32_t size = ReadLe32(&encoded[at + 8]);
    at += 12;
    if (size > kLargestSpan || body - at < 2 * size || span.offset + size > record.size) return std::nullopt;
    const auto bytes = encoded.begin() + static_cast<std::ptrdiff_t>(at);
    span.bytes.assign(bytes, bytes + size);
    span.after.assign(bytes + size, bytes + 2 * size);
    at += 2 * size;
    record.spans.push_back(std::move(span));
  }
  if (at != body) return std::nullopt;
  return record;
}

std::string UndoRecordPath(const std::string& path) { return path + ".stubkit-undo"; }

void SaveUndoRecord(const std::string& path, const UndoRecord& record, FileWriter& writer) {
  const std::string final = UndoRecordPath(path);
  const std::string temporary = final + ".tmp";
  const Bytes encoded = EncodeUndoRecord(record);
  {
    Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.Get() < 0) throw ToolError("cannot create " + temporary + ": " + std::strerror(errno));
    writer.WriteAt(file.Get(), encoded.data(), encoded.size(), 0, temporary);
    writer.Sync(file.Get(), temporary);
  }
  writer.Rename(temporary, final);
  writer.SyncDirectoryOf(final);
}

void RestoreFromUndoRecord(int descriptor, const std::string& path, const UndoRecord& record, FileWriter& writer) {
  for (const UndoRecord::Span& span : record.spans) {
    writer.WriteAt(descriptor, span.bytes.data(), span.bytes.size(), span.offset, path);
  }
  writer.Sync(descriptor, path);
}

void DropUndoRecord(const std::string& path, FileWriter& writer) { writer.Remove(UndoRecordPath(path)); }

bool RecoverInterruptedEdit(const std::string& path, FileWriter& writer) {
  const std::string recordPath = UndoRecordPath(path);
  const std::string temporaryPath = recordPath + ".tmp";
  auto exists = [](const std::string& name) {
    struct stat status = {};
    if (::lstat(name.c_str(), &status) == 0) return true;
    if (errno == ENOENT) return false;
    throw ToolError("cannot examine " + name + ": " + std::strerror(errno));
  };
  if (!exists(recordPath) && !exists(temporaryPath)) return false;

  Descriptor file(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (file.Get() < 0 && errno == ENOENT) {
    writer.Remove(temporaryPath);
    writer.Remove(recordPath);
    return false;
  }
  if (file.Get() < 0) throw ToolError("cannot open " + path + " to finish an interrupted tag edit: " + std::strerror(errno));
  // An edit in progress holds this lock from before its record is written
  // until after it is removed; once we hold it, what is left is an edit that
  // was cut short.
  if (::flock(file.Get(), LOCK_EX) != 0) throw ToolError("cannot lock " + path + ": " + std::strerror(errno));
  // A temporary record never got renamed, so its edit never began.
  if (exists(temporaryPath)) writer.Remove(temporaryPath);
  if (!exists(recordPath)) return false;
  const std::optional<UndoRecord> record = DecodeUndoRecord(ReadWholeFile(recordPath));
  if (!record) {
    throw ToolError(recordPath + " (the undo record of an interrupted tag edit) is damaged, so " + path +
                   " may hold a half-written tag: check it with 'stubkit tag get' and 'osslsigncode verify', "
                   "then remove the record");
  }
  struct stat status = {};
  if (::fstat(file.Get(), &status) != 0) throw ToolError("cannot examine " + path + ": " + std::strerror(errno));
  const bool sameFile = static_cast<uint64_t>(status.st_dev) == record->device &&
                        static_cast<uint64_t>(status.st_ino) == record->inode &&
                        static_cast<uint64_t>(status.st_size) == record->size;
  const SpanState state = sameFile ? StateOfSpans(file.Get(), path, *record) : SpanState::Foreign;
  if (state == SpanState::MidEdit) RestoreFromUndoRecord(file.Get(), path, *record, writer);
  // A finished edit whose record survived (its removal was not yet on disk)
  // stays; its bytes are flushed before the record goes.
  if (state == SpanState::Finished) writer.Sync(file.Get(), path);
  DropUndoRecord(path, writer);
  writer.SyncDirectoryOf(path);
  return state == SpanState::MidEdit;
}
