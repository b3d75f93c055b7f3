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
#include "pe_file_snapshot.h"
#include "tag/tag_layout.h"
#include "tag_record.h"
#include "tool_error.h"

namespace {

const char kUndoMagic[] = "stubkit-undo 1\n";
constexpr size_t kUndoMagicSize = sizeof(kUndoMagic) - 1;
constexpr size_t kDigestSize = SHA256_DIGEST_LENGTH;
// No span the tag tool writes comes near this; it bounds what a damaged
// record can make the decoder allocate.
constexpr uint32_t kLargestSpan = 1u << 20;
// The largest record the tag tool writes: two spans, the tag record's length
// and text (within a 16-bit DER length) and the checksum field, each with its
// 12-byte header and its old and new bytes.
constexpr size_t kLargestUndoRecord = kUndoMagicSize + 28 + (12 + 2 * size_t{0xFFFF}) + (12 + 2 * 4) + kDigestSize;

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

bool Exists(const std::string& name) {
  struct stat status = {};
  if (::lstat(name.c_str(), &status) == 0) return true;
  if (errno == ENOENT) return false;
  throw ToolError("cannot examine " + name + ": " + std::strerror(errno));
}

ToolError Refused(const std::string& path, const std::string& why) {
  const std::string recordPath = UndoRecordPath(path);
  return ToolError(recordPath + " is not an undo record stubkit can use (" + why + "), so " + path +
                   " was left as it is; if no 'stubkit tag' edit of " + path + " was cut short, remove " + recordPath);
}

// The undo record of the file `path` (whose status is `file`), read without
// following a link and only when it is a regular file of a size stubkit
// writes, owned by the file's owner or by us: anyone else who can write the
// directory could otherwise choose the bytes we put into the file. Throws
// ToolError when it is refused or damaged.
UndoRecord ReadUndoRecordOf(const std::string& path, const struct stat& file) {
  const std::string recordPath = UndoRecordPath(path);
  struct stat named = {};
  if (::lstat(recordPath.c_str(), &named) != 0) {
    throw ToolError("cannot examine " + recordPath + ": " + std::strerror(errno));
  }
  if (S_ISLNK(named.st_mode)) throw Refused(path, "it is a symbolic link");
  if (!S_ISREG(named.st_mode)) throw Refused(path, "it is not a regular file");
  Descriptor handle(::open(recordPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (handle.Get() < 0) throw ToolError("cannot open " + recordPath + ": " + std::strerror(errno));
  struct stat status = {};
  if (::fstat(handle.Get(), &status) != 0) throw ToolError("cannot examine " + recordPath + ": " + std::strerror(errno));
  if (status.st_dev != named.st_dev || status.st_ino != named.st_ino || !S_ISREG(status.st_mode)) {
    throw Refused(path, "it was replaced while being examined");
  }
  if (status.st_uid != file.st_uid && status.st_uid != ::geteuid()) {
    throw Refused(path, "it belongs to user " + std::to_string(status.st_uid) + ", who owns neither " + path +
                            " nor this process");
  }
  if (status.st_size < 0 || static_cast<uint64_t>(status.st_size) > kLargestUndoRecord) {
    throw Refused(path, std::to_string(status.st_size) + " bytes, more than any undo record stubkit writes");
  }
  // One byte more than allowed is asked for, to see a record still growing.
  Bytes encoded(kLargestUndoRecord + 1);
  size_t done = 0;
  while (done < encoded.size()) {
    const ssize_t got = ::read(handle.Get(), encoded.data() + done, encoded.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ToolError("cannot read " + recordPath + ": " + std::strerror(errno));
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  encoded.resize(done);
  std::optional<UndoRecord> record;
  if (done <= kLargestUndoRecord) record = DecodeUndoRecord(encoded);
  if (!record) {
    throw ToolError(recordPath + " (the undo record of an interrupted tag edit) is damaged, so " + path +
                    " may hold a half-written tag: check it with 'stubkit inspect " + path +
                    "' and 'osslsigncode verify', then remove the record");
  }
  return *record;
}

// Throws ToolError unless every span of `record` lies in what an edit of
// `file` (the file `path`, as it is now) changes: the length and text of the
// tag record that the stub's reader finds first, and the PE checksum field.
void CheckSpansStayInTagRecord(ByteView file, const UndoRecord& record, const std::string& path) {
  PeLayout layout;
  TagRecordInfo tag;
  try {
    layout = ReadPeLayout(file);
    tag = FindTagRecord(file);
  } catch (const ToolError& error) {
    throw Refused(path, path + " holds no tag record it could belong to: " + error.what());
  }
  if (tag.kind != RecordKind::Reserved) {
    throw Refused(path, path + " holds no reserved tag record it could belong to");
  }
  const uint64_t begin = uint64_t{tag.offset} + kTagMagicSize;
  const uint64_t end = uint64_t{tag.offset} + kTagRecordHeaderSize + tag.room;
  for (const UndoRecord::Span& span : record.spans) {
    const uint64_t spanEnd = span.offset + span.bytes.size();
    const bool inRecord = span.offset >= begin && spanEnd <= end;
    const bool isChecksum = span.offset >= layout.checksumOffset && spanEnd <= uint64_t{layout.checksumOffset} + 4;
    if (!inRecord && !isChecksum) {
      throw Refused(path, "it would write " + std::to_string(span.bytes.size()) + " bytes at offset " +
                              std::to_string(span.offset) + ", outside the tag record and the checksum of " + path);
    }
  }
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
  bool created = false;
  try {
    // A temporary record left by an edit that never began is stale; ours is
    // made anew, never written into a file someone else made.
    writer.Remove(temporary);
    Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.Get() < 0) throw ToolError(std::strerror(errno));
    created = true;
    // Messages name the record, not its temporary name.
    writer.WriteAt(file.Get(), encoded.data(), encoded.size(), 0, final);
    writer.Sync(file.Get(), final);
    if (!file.Close()) throw ToolError(std::strerror(errno));
    writer.Rename(temporary, final);
  } catch (const ToolError& error) {
    if (created) ::unlink(temporary.c_str());
    throw ToolError("cannot save the undo record " + final + " before changing " + path + " in place (" +
                    error.what() + "); " + path + " is unchanged. Tagging in place needs a writable directory "
                    "with a little free space beside the file; with -o OUT, a changed copy is written instead");
  }
  writer.SyncDirectoryOf(final);
}

void RestoreFromUndoRecord(int descriptor, const std::string& path, const UndoRecord& record, FileWriter& writer) {
  for (const UndoRecord::Span& span : record.spans) {
    writer.WriteAt(descriptor, span.bytes.data(), span.bytes.size(), span.offset, path);
  }
  writer.Sync(descriptor, path);
}

void DropUndoRecord(const std::string& path, FileWriter& writer) { writer.Remove(UndoRecordPath(path)); }

std::string PendingEditNotice(const std::string& path) {
  const std::string recordPath = UndoRecordPath(path);
  if (!Exists(recordPath)) return "";
  return path + " has the undo record of an interrupted tag edit (" + recordPath +
         "), so its tag may be half-written: run 'stubkit tag recover " + path + "' to finish the edit";
}

bool RecoverInterruptedEdit(const std::string& path, FileWriter& writer) {
  const std::string recordPath = UndoRecordPath(path);
  const std::string temporaryPath = recordPath + ".tmp";
  if (!Exists(recordPath) && !Exists(temporaryPath)) return false;

  const int descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // A record of a file that is gone belongs to nothing; it is left alone.
  if (descriptor < 0 && errno == ENOENT) return false;
  if (descriptor < 0) {
    throw ToolError("cannot open " + path + " to finish an interrupted tag edit: " + std::strerror(errno));
  }
  // An edit in progress holds this lock from before its record is written
  // until after it is removed; once we hold it, what is left is an edit that
  // was cut short. The record is checked against the file as it is now.
  const PeFileSnapshot file(descriptor, path, EditLock::Exclusive);
  // A temporary record never got renamed, so its edit never began.
  if (Exists(temporaryPath)) writer.Remove(temporaryPath);
  if (!Exists(recordPath)) return false;
  const UndoRecord record = ReadUndoRecordOf(path, file.Status());
  const struct stat& status = file.Status();
  const bool sameFile = static_cast<uint64_t>(status.st_dev) == record.device &&
                        static_cast<uint64_t>(status.st_ino) == record.inode &&
                        static_cast<uint64_t>(status.st_size) == record.size;
  if (sameFile) CheckSpansStayInTagRecord(file.View(), record, path);
  const SpanState state = sameFile ? StateOfSpans(file.Get(), path, record) : SpanState::Foreign;
  if (state == SpanState::MidEdit) RestoreFromUndoRecord(file.Get(), path, record, writer);
  // A finished edit whose record survived (its removal was not yet on disk)
  // stays; its bytes are flushed before the record goes.
  if (state == SpanState::Finished) writer.Sync(file.Get(), path);
  DropUndoRecord(path, writer);
  writer.SyncDirectoryOf(path);
  return state == SpanState::MidEdit;
}
