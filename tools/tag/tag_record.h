// Finding, writing and removing the tag record in a signed PE file's
// certificate table, as pure functions over the file's bytes.
//
// Two kinds of record are written:
//   reserved  a record inside the signature's DER blob: the value of an OCTET
//             STRING (a certificate extension that `stubkit tag reserve`
//             makes) whose first bytes are the magic. Tagging rewrites the
//             length and text in place; the rest of the value stays zero.
//   appended  a record after the DER blob, inside the certificate entry: the
//             entry's length and the table's size grow to cover it.
// Every function that edits also recomputes the PE checksum.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pe_image.h"

enum class RecordKind { None, Reserved, Appended };

// The first tag magic in the certificate table (the only one the stub's
// reader looks at) and what it is.
struct TagRecordInfo {
  RecordKind kind = RecordKind::None;
  uint32_t offset = 0;  // the magic's offset in the file
  uint32_t length = 0;  // the length field
  uint32_t room = 0;    // reserved: the longest text that fits in place
};

// Locates the first magic in the table of `file` and classifies it. Throws
// ToolError when the file is not a signed image the stub can read, when the
// first magic lies in the DER blob but does not begin an OCTET STRING's value
// that holds a whole record header, or when a record after the blob does not
// fit the table.
TagRecordInfo FindTagRecord(ByteView file);

// Which bytes a tag may hold. The stub turns the tag into text through the
// ANSI code page of the machine it runs on, so only printable ASCII (0x20 to
// 0x7E) reaches the setup program the same everywhere; any other byte becomes
// a different character under each code page (UTF-8 "\xC3\xBC" is two
// characters under 1252). AnyByte is for publishers who know their users'
// code page.
enum class TagCharset { PrintableAscii, AnyByte };

// Throws ToolError unless `text` can be a tag: at least 1 byte, short enough
// for a command line that can start (kMaxStartableTagLength, 32,469, with
// trailing backslashes counted twice; the stub's reader would take up to
// 65,534 bytes), with no double quote (the setup program gets the tag in
// double quotes), no NUL (the stub would cut the tag there), and, with
// PrintableAscii, no byte outside printable ASCII (the message says why and
// suggests percent-encoding).
void CheckTagText(const std::string& text, TagCharset charset = TagCharset::PrintableAscii);

// Writes `text` as the tag of `file`: in place when the first magic is a
// reserved record (the rest of its room is zeroed), otherwise after the
// signature, replacing a record appended earlier. Returns the kind of record
// written. Throws ToolError (leaving `file` as it was) for a text that
// CheckTagText refuses (any bytes allowed: the caller checks the charset it
// was asked for), a text longer than the reserved room, or a file that
// FindTagRecord or the append refuses.
RecordKind SetTag(Bytes& file, const std::string& text);

// Empties a reserved record (length 0, text zeroed) or removes an appended
// one, restoring the entry's length and the table's size. Returns the kind of
// record that was cleared; RecordKind::None leaves `file` untouched. Throws
// ToolError as FindTagRecord does.
RecordKind ClearTag(Bytes& file);

// The bytes that change when a reserved record gets a new text: one run of
// the record (its length field and text, only where they differ) and the PE
// checksum. The file keeps its size, and nothing else changes.
struct ReservedTagPatch {
  uint64_t fileSize = 0;
  uint32_t recordOffset = 0;
  Bytes recordBefore;  // the bytes at recordOffset now (may be empty: same text)
  Bytes recordAfter;   // what they become, as many
  uint32_t checksumOffset = 0;
  uint32_t checksumBefore = 0;
  uint32_t checksumAfter = 0;
};

// Plans writing `text` into the reserved record of `file` without reading
// more of it than its headers and certificate table: the checksum is updated
// from the changed bytes (summing the whole file only when its stored
// checksum was never filled in). Returns nothing when the file's first magic
// is not a reserved record (no record, or one appended after the signature).
// Throws ToolError for a text that CheckTagText refuses (any bytes allowed,
// as for SetTag) or that exceeds the room, and for a file that FindTagRecord
// refuses. Every way of tagging goes through CheckTagText, so its rules hold
// for all of them; the charset is the front end's choice.
std::optional<ReservedTagPatch> PlanReservedTag(ByteView file, const std::string& text);

// The same for emptying the reserved record (length 0, text zeroed).
std::optional<ReservedTagPatch> PlanReservedClear(ByteView file);

// Writes the patch's new bytes into `file` (which must be the file it was
// planned on).
void ApplyPatch(Bytes& file, const ReservedTagPatch& patch);

// Why the stub's reader finds no tag in `file`, in a few words.
std::string ExplainMissingTag(ByteView file);
