/*
 * Performs and checks in-place edits of a reserved tag record. PlanEdit turns a TagEdit into a
 * patch: a clear when the edit has no text, otherwise a new tag. EditReservedInPlace first
 * recovers any earlier interrupted edit, then plans the patch under an exclusive lock. It saves an
 * undo record of the record and checksum bytes before writing them, syncs, and reads the tag back.
 * If the edit fails it restores those bytes, and in every finished case it drops the undo record.
 * CheckReadsBack compares the stub's own reading with the edit.
 */
#include "tag_in_place.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "byte_order.h"
#include "pe_file_snapshot.h"
#include "tag/read_tag.h"
#include "tag_journal.h"
#include "tool_error.h"

namespace {

struct FreeDeleter {
  // ReadTagFromFile's result is released with std::free, which this deleter supplies to
  // unique_ptr.
  void operator()(char* text) const { std::free(text); }
};

Bytes ChecksumBytes(uint32_t checksum) {
  Bytes bytes(4);
  WriteLe32(bytes.data(), checksum);
  return bytes;
}

}  // namespace

std::optional<std::string> ReadTagAsStubDoes(const std::string& path) {
  std::unique_ptr<char, FreeDeleter> tag(ReadTagFromFile(path.c_str()));
  if (tag == nullptr) return std::nullopt;
  return std::string(tag.get());
}

void CheckReadsBack(const std::string& path, const TagEdit& edit, const std::string& name) {
  const std::optional<std::string> found = ReadTagAsStubDoes(path);
  const std::string& shown = name.empty() ? path : name;
  // With text, the reading must be exactly that text; a missing tag (nullopt) also fails.
  if (edit.text && found != edit.text) throw ToolError(shown + ": the tag does not read back after writing it");
  if (!edit.text && found) throw ToolError(shown + ": a tag still reads back after clearing it");
}

std::optional<ReservedTagPatch> PlanEdit(ByteView file, const TagEdit& edit) {
  return edit.text ? PlanReservedTag(file, *edit.text) : PlanReservedClear(file);
}

bool EditReservedInPlace(const std::string& path, const TagEdit& edit, FileWriter& writer) {
  // Runs before the lock is taken, so a record left by an earlier cut-short edit is settled before
  // this one plans from the bytes.
  RecoverInterruptedEdit(path, writer);
  // One edit of a file at a time: a second stubkit waits here.
  const PeFileSnapshot file(path, EditLock::Exclusive);
  std::optional<ReservedTagPatch> patch;
  try {
    patch = PlanEdit(file.View(), edit);
  } catch (const ToolError& error) {
    throw ToolError(path + ": " + error.what());
  }
  // No reserved record: the caller falls back to rewriting the whole file.
  if (!patch) return false;

  UndoRecord undo;
  // Device, inode and size tie the undo record to this exact file.
  undo.device = static_cast<uint64_t>(file.Status().st_dev);
  undo.inode = static_cast<uint64_t>(file.Status().st_ino);
  undo.size = patch->fileSize;
  undo.spans.push_back({patch->recordOffset, patch->recordBefore, patch->recordAfter});
  undo.spans.push_back({patch->checksumOffset, ChecksumBytes(patch->checksumBefore), ChecksumBytes(patch->checksumAfter)});
  // Saved before the first byte changes, so a crash during the writes below still leaves the old
  // bytes on disk for recovery.
  SaveUndoRecord(path, undo, writer);

  try {
    const Bytes checksum = ChecksumBytes(patch->checksumAfter);
    writer.WriteAt(file.Get(), patch->recordAfter.data(), patch->recordAfter.size(), patch->recordOffset, path);
    writer.WriteAt(file.Get(), checksum.data(), checksum.size(), patch->checksumOffset, path);
    writer.Sync(file.Get(), path);
    CheckReadsBack(path, edit);
  } catch (const ToolError& error) {
    try {
      RestoreFromUndoRecord(file.Get(), path, undo, writer);
      DropUndoRecord(path, writer);
    } catch (const ToolError&) {
      throw ToolError(std::string(error.what()) + "; the old tag could not be put back yet: the next 'stubkit tag' "
                     "command on " + path + " restores it from " + UndoRecordPath(path));
    }
    throw ToolError(std::string(error.what()) + " (the file was restored)");
  }
  DropUndoRecord(path, writer);
  return true;
}
