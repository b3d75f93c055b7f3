#include "tag_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "byte_order.h"
#include "command_line.h"
#include "pe_checksum_update.h"
#include "tag/tag_layout.h"
#include "tool_error.h"

namespace {

constexpr uint8_t kOctetString = 0x04;

// Offset of the first magic in [begin, end) of `file`, or `end` when none.
uint32_t FindMagic(ByteView file, uint32_t begin, uint32_t end) {
  const auto first = file.begin() + begin;
  const auto last = file.begin() + end;
  return static_cast<uint32_t>(std::search(first, last, kTagMagic, kTagMagic + kTagMagicSize) - file.begin());
}

// The length of the OCTET STRING whose value begins at `value`, when the
// bytes before `value` (but not before `floor`) are such a header; else 0.
uint32_t OctetStringEndingAt(ByteView file, uint32_t floor, uint32_t value) {
  if (value >= floor + 2 && file[value - 2] == kOctetString && file[value - 1] < 0x80) return file[value - 1];
  if (value >= floor + 3 && file[value - 3] == kOctetString && file[value - 2] == 0x81 && file[value - 1] >= 0x80) {
    return file[value - 1];
  }
  if (value >= floor + 4 && file[value - 4] == kOctetString && file[value - 3] == 0x82 && file[value - 2] != 0) {
    return ReadBe16(file.data() + value - 2);
  }
  return 0;
}

uint32_t LengthField(ByteView file, uint32_t magic) {
  return ReadBe16(file.data() + magic + kTagMagicSize);
}

struct Located {
  PeLayout layout;
  SignatureEntry entry;
  TagRecordInfo record;
};

Located Locate(ByteView file) {
  Located found;
  found.layout = ReadPeLayout(file);
  found.entry = ReadSignatureEntry(file, found.layout);
  const uint32_t table = found.layout.tableOffset;
  const uint32_t tableEnd = table + found.layout.tableSize;
  const uint32_t blobBegin = table + 8;
  const uint32_t blobEnd = blobBegin + found.entry.blobSize;

  const uint32_t magic = FindMagic(file, table, tableEnd);
  if (magic == tableEnd) return found;
  TagRecordInfo& record = found.record;
  record.offset = magic;
  if (magic < blobEnd) {
    const uint32_t valueSize = OctetStringEndingAt(file, blobBegin, magic);
    if (valueSize < kTagRecordHeaderSize || uint64_t{magic} + valueSize > blobEnd) {
      throw ToolError("the signature holds the tag magic at file offset " + std::to_string(magic) +
                     ", but not as a reserved record (an OCTET STRING's value); the stub would read only that one");
    }
    record.kind = RecordKind::Reserved;
    record.room = valueSize - kTagRecordHeaderSize;
    record.length = LengthField(file, magic);
    return found;
  }
  if (static_cast<uint64_t>(magic) + kTagRecordHeaderSize > tableEnd ||
      static_cast<uint64_t>(magic) + kTagRecordHeaderSize + LengthField(file, magic) > tableEnd) {
    throw ToolError("a tag record after the signature runs past the end of the certificate table");
  }
  record.kind = RecordKind::Appended;
  record.length = LengthField(file, magic);
  return found;
}

void WriteRecordHeader(Bytes& file, uint32_t magic, size_t length) {
  std::memcpy(&file[magic], kTagMagic, kTagMagicSize);
  WriteBe16(file.data() + magic + kTagMagicSize, static_cast<uint16_t>(length));
}

// Removes the appended record at `magic`, which must end the entry: the
// entry's length becomes the record's offset in the table again.
void RemoveAppended(Bytes& file, PeLayout& layout, uint32_t magic) {
  const SignatureEntry entry = ReadSoleSignatureEntry(file, layout);
  const uint32_t table = layout.tableOffset;
  const uint32_t recordEnd = magic + kTagRecordHeaderSize + LengthField(file, magic);
  if (recordEnd != table + entry.entryLength) {
    throw ToolError("the tag record after the signature does not end the certificate entry, so it cannot be removed");
  }
  const uint32_t entryLength = magic - table;
  const uint32_t tableSize = RoundUpTo8(entryLength);
  file.resize(table + tableSize);
  std::fill(file.begin() + magic, file.end(), 0);
  WriteLe32(file.data() + table, entryLength);
  SetSecurityEntry(file, layout, table, tableSize);
}

void Append(Bytes& file, PeLayout& layout, const std::string& text) {
  const SignatureEntry entry = ReadSoleSignatureEntry(file, layout);
  const uint32_t table = layout.tableOffset;
  const uint32_t magic = table + entry.entryLength;
  const uint64_t entryLength = uint64_t{entry.entryLength} + kTagRecordHeaderSize + text.size();
  if (uint64_t{table} + entryLength + 8 > UINT32_MAX) {
    throw ToolError("the file would grow past 4 GiB");
  }
  const uint32_t tableSize = RoundUpTo8(static_cast<uint32_t>(entryLength));
  file.resize(table + tableSize, 0);
  WriteRecordHeader(file, magic, text.size());
  std::memcpy(&file[magic + kTagRecordHeaderSize], text.data(), text.size());
  std::fill(file.begin() + magic + kTagRecordHeaderSize + text.size(), file.end(), 0);
  WriteLe32(file.data() + table, static_cast<uint32_t>(entryLength));
  SetSecurityEntry(file, layout, table, tableSize);
}

}  // namespace

TagRecordInfo FindTagRecord(ByteView file) { return Locate(file).record; }

void CheckTagText(const std::string& text, TagCharset charset) {
  if (text.empty()) throw ToolError("the tag text is empty (to remove a tag, use 'stubkit tag clear')");
  // Each byte becomes at most one UTF-16 character on the stub's command line,
  // and the stub doubles the backslashes that end it (they stand before the
  // closing quote), so this length bounds what the tag takes there.
  size_t trailingBackslashes = 0;
  while (trailingBackslashes < text.size() && text[text.size() - 1 - trailingBackslashes] == '\\') {
    ++trailingBackslashes;
  }
  const size_t commandLineLength = text.size() + trailingBackslashes;
  if (commandLineLength > kMaxStartableTagLength) {
    throw ToolError("the tag text is " + std::to_string(text.size()) + " bytes long" +
                   (commandLineLength != text.size()
                        ? " (" + std::to_string(commandLineLength) + " with its trailing backslashes doubled)"
                        : std::string()) +
                   "; the stub could never start its setup program with it, because the command line would exceed "
                   "the 32,767 characters Windows allows. A tag may take at most " +
                   std::to_string(kMaxStartableTagLength) + " characters (the rest is for the setup path, " +
                   std::to_string(kLongestSetupPiece) + " characters at most, and the fixed switches)");
  }
  if (text.find('"') != std::string::npos) {
    throw ToolError("the tag text contains a double quote, which the stub refuses (it passes the tag in quotes)");
  }
  if (text.find('\0') != std::string::npos) throw ToolError("the tag text contains a NUL byte");
  if (charset == TagCharset::AnyByte) return;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte <= 0x7E) continue;
    char shown[8];
    std::snprintf(shown, sizeof shown, "0x%02X", byte);
    throw ToolError(std::string("the tag text holds the byte ") + shown + " at offset " + std::to_string(i) +
                    ", outside printable ASCII: the stub reads the tag in the ANSI code page of the machine it "
                    "runs on, so the setup program would get other characters on each (the two UTF-8 bytes of a "
                    "u with umlaut arrive as two other characters under code page 1252). Percent-encode such "
                    "bytes in the value (for example %C3%BC), or, if you know your users' code page, allow them "
                    "(stubkit tag set --non-ascii; stubkit serve: non-ascii-tags yes)");
  }
}

namespace {

void CheckFitsReservedRoom(const std::string& text, const TagRecordInfo& record) {
  if (text.size() > record.room) {
    throw ToolError("the tag text is " + std::to_string(text.size()) + " bytes long, but the reserved record has room for " +
                   std::to_string(record.room) + " (reserve a larger one with 'stubkit tag reserve --size')");
  }
}

// The patch that makes the reserved record `record` of `file` hold `text`
// (empty: no tag), the rest of its room zero.
ReservedTagPatch PlanReservedRecord(ByteView file, const Located& found, const std::string& text) {
  const TagRecordInfo& record = found.record;
  const uint32_t begin = record.offset + kTagMagicSize;
  const uint32_t end = record.offset + kTagRecordHeaderSize + record.room;
  Bytes wanted(end - begin, 0);
  wanted[0] = static_cast<uint8_t>(text.size() >> 8);
  wanted[1] = static_cast<uint8_t>(text.size());
  std::copy(text.begin(), text.end(), wanted.begin() + 2);

  // Only the bytes that differ are written: usually the length field and the
  // longer of the old and the new text.
  uint32_t first = 0;
  while (first < wanted.size() && wanted[first] == file[begin + first]) ++first;
  uint32_t last = static_cast<uint32_t>(wanted.size());
  while (last > first && wanted[last - 1] == file[begin + last - 1]) --last;

  ReservedTagPatch patch;
  patch.fileSize = file.size();
  patch.checksumOffset = found.layout.checksumOffset;
  patch.recordOffset = begin + first;
  patch.recordBefore.assign(file.begin() + begin + first, file.begin() + begin + last);
  patch.recordAfter.assign(wanted.begin() + first, wanted.begin() + last);
  patch.checksumBefore = ReadLe32(file.data() + patch.checksumOffset);
  std::optional<uint32_t> checksum =
      UpdatedPeChecksum(patch.checksumBefore, file.size(), patch.checksumOffset, patch.recordOffset,
                        patch.recordBefore.data(), patch.recordAfter.data(), patch.recordAfter.size());
  if (!checksum) {
    // The stored checksum was never filled in: sum the file once.
    checksum = UpdatedPeChecksum(ComputePeChecksum(file, patch.checksumOffset), file.size(), patch.checksumOffset,
                                 patch.recordOffset, patch.recordBefore.data(), patch.recordAfter.data(),
                                 patch.recordAfter.size());
  }
  patch.checksumAfter = *checksum;
  return patch;
}

}  // namespace

std::optional<ReservedTagPatch> PlanReservedTag(ByteView file, const std::string& text) {
  CheckTagText(text, TagCharset::AnyByte);
  const Located found = Locate(file);
  if (found.record.kind != RecordKind::Reserved) return std::nullopt;
  CheckFitsReservedRoom(text, found.record);
  return PlanReservedRecord(file, found, text);
}

std::optional<ReservedTagPatch> PlanReservedClear(ByteView file) {
  const Located found = Locate(file);
  if (found.record.kind != RecordKind::Reserved) return std::nullopt;
  return PlanReservedRecord(file, found, std::string());
}

void ApplyPatch(Bytes& file, const ReservedTagPatch& patch) {
  std::copy(patch.recordAfter.begin(), patch.recordAfter.end(), file.begin() + patch.recordOffset);
  WriteLe32(file.data() + patch.checksumOffset, patch.checksumAfter);
}

RecordKind SetTag(Bytes& file, const std::string& text) {
  CheckTagText(text, TagCharset::AnyByte);
  Located found = Locate(file);
  const TagRecordInfo& record = found.record;
  if (record.kind == RecordKind::Reserved) {
    CheckFitsReservedRoom(text, record);
    WriteRecordHeader(file, record.offset, text.size());
    const auto value = file.begin() + record.offset + kTagRecordHeaderSize;
    std::fill(value, value + record.room, 0);
    std::copy(text.begin(), text.end(), value);
    UpdatePeChecksum(file, found.layout);
    return RecordKind::Reserved;
  }
  Bytes edited = file;
  if (record.kind == RecordKind::Appended) RemoveAppended(edited, found.layout, record.offset);
  Append(edited, found.layout, text);
  UpdatePeChecksum(edited, found.layout);
  file.swap(edited);
  return RecordKind::Appended;
}

RecordKind ClearTag(Bytes& file) {
  Located found = Locate(file);
  const TagRecordInfo& record = found.record;
  if (record.kind == RecordKind::Reserved) {
    WriteRecordHeader(file, record.offset, 0);
    const auto value = file.begin() + record.offset + kTagRecordHeaderSize;
    std::fill(value, value + record.room, 0);
    UpdatePeChecksum(file, found.layout);
  } else if (record.kind == RecordKind::Appended) {
    Bytes edited = file;
    RemoveAppended(edited, found.layout, record.offset);
    UpdatePeChecksum(edited, found.layout);
    file.swap(edited);
  }
  return record.kind;
}

std::string ExplainMissingTag(ByteView file) {
  TagRecordInfo record;
  try {
    record = FindTagRecord(file);
  } catch (const ToolError& error) {
    return error.what();
  }
  switch (record.kind) {
    case RecordKind::None:
      return "the certificate table holds no tag record";
    case RecordKind::Reserved:
      if (record.length == 0) return "the reserved tag record is empty (room for " + std::to_string(record.room) + " bytes)";
      break;
    case RecordKind::Appended:
      if (record.length == 0) return "the tag record after the signature is empty";
      break;
  }
  if (record.length > kMaxTagLength) return "the tag's length field is 65,535, which the stub refuses";
  if (record.kind == RecordKind::Reserved && record.length > record.room) {
    return "the reserved tag record's length (" + std::to_string(record.length) + ") runs past its room";
  }
  const auto text = file.begin() + record.offset + kTagRecordHeaderSize;
  const auto end = std::find(text, text + record.length, 0);
  if (std::find(text, end, '"') != end) return "the tag text contains a double quote, which the stub refuses";
  return "the stub's reader finds no tag";
}
