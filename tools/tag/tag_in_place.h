// Tagging a file whose signature holds a reserved record in place, writing
// only the changed bytes under the protection of an undo record (see
// tag_journal.h).
#pragma once

#include <optional>
#include <string>

#include "file_writer.h"
#include "tag_record.h"

// What to write: a tag text, or nothing (clearing).
struct TagEdit {
  std::optional<std::string> text;
};

// The tag that the stub's own reader finds in the file at `path`, if any.
std::optional<std::string> ReadTagAsStubDoes(const std::string& path);

// Throws ToolError about `path` (called `name` in the message when given: the
// output that a temporary file at `path` becomes) unless the stub's reader
// finds exactly what `edit` wrote (the text, or no tag after clearing).
void CheckReadsBack(const std::string& path, const TagEdit& edit, const std::string& name = "");

// The plan for `edit` on `file` (PlanReservedTag or PlanReservedClear).
std::optional<ReservedTagPatch> PlanEdit(ByteView file, const TagEdit& edit);

// Applies `edit` to the file at `path` in place when its signature holds a
// reserved record: finishes any interrupted edit first, locks the file, saves
// the undo record, writes the record's changed bytes and the checksum,
// flushes, reads the tag back with the stub's reader and drops the undo
// record. If anything fails after the undo record is saved, the old bytes are
// put back (or, if even that fails, the record stays for the next command).
// Returns false, with the file untouched, when there is no reserved record.
// Throws ToolError as PlanReservedTag does and for any failed step.
bool EditReservedInPlace(const std::string& path, const TagEdit& edit, FileWriter& writer);
