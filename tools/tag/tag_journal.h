// The undo record that makes an in-place tag edit safe against a crash.
//
// Before the first byte of a file is patched, the bytes about to be
// overwritten (and the ones that will replace them) are saved in
// "FILE.stubkit-undo" beside it: written under a temporary name, flushed,
// renamed into place and the directory flushed, so that the record exists
// whole or not at all, and surely before the patch begins. After the patch is
// flushed and read back, the record is removed. A record that is still there
// means the edit was interrupted somewhere in between: if the file holds all
// the new bytes the edit had finished and stays, otherwise replaying the
// record puts the old bytes back, which leaves the file exactly as it was
// before the edit. Every `stubkit tag` command that writes does this for its
// files before it looks at them; the reading ones only report the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file_writer.h"
#include "pe_image.h"

struct UndoRecord {
  // Which file the record belongs to: a file replaced since (another inode)
  // must not get these bytes.
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  struct Span {
    uint64_t offset = 0;
    Bytes bytes;  // what the file held there before the edit
    Bytes after;  // what the edit writes there (as many bytes)
  };
  std::vector<Span> spans;
};

// The record's encoding: "stubkit-undo 1\n", the identity and spans as
// little-endian integers, then a SHA-256 of all that.
Bytes EncodeUndoRecord(const UndoRecord& record);
// The record from its encoding; nothing when it is damaged in any way.
std::optional<UndoRecord> DecodeUndoRecord(const Bytes& encoded);

// Where the undo record of the file at `path` lives.
std::string UndoRecordPath(const std::string& path);

// Writes `record` for `path` durably (see above). Throws ToolError naming the
// record and `path` (and what to do) when it cannot, with no temporary file
// left behind.
void SaveUndoRecord(const std::string& path, const UndoRecord& record, FileWriter& writer);

// Puts the bytes of `record` back into the open file `descriptor` (at `path`)
// and flushes them. Throws ToolError.
void RestoreFromUndoRecord(int descriptor, const std::string& path, const UndoRecord& record, FileWriter& writer);

// Removes the undo record of `path` (not flushed: should the removal be lost,
// the record finds the edit finished). Throws ToolError.
void DropUndoRecord(const std::string& path, FileWriter& writer);

// Finishes an interrupted edit of the file at `path`, under its edit lock:
// when an undo record for it exists, its old bytes are put back unless the
// edit had finished (then the file is only flushed), and the record is
// removed. A record for a file that has since been replaced is removed
// unused: one whose device, inode or size differ, or in which a byte of a
// span holds neither its old nor its new value (an inode number can be reused
// by a new file). Returns true when the file was restored. Nothing is written
// to the file, and the record is left in place, when the record is refused:
// a symbolic link or not a regular file (never followed nor read), larger
// than any record stubkit writes, owned by neither the file's owner nor this
// process's user, damaged, or with a span outside the length and text of the
// tag record that the stub's reader finds in the file now and outside its PE
// checksum field. Throws ToolError then, saying why, and when the record
// cannot be applied. A missing file leaves everything as it is.
bool RecoverInterruptedEdit(const std::string& path, FileWriter& writer);

// For commands that only read `path` (and never recover it): empty when it
// has no undo record, else a message saying that an interrupted tag edit is
// pending and which command finishes it.
std::string PendingEditNotice(const std::string& path);
