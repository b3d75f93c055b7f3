// Tagging many copies of one signed file from a list: one line per output,
// "NAME<TAB>TAG TEXT".
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "file_writer.h"
#include "tag_record.h"

struct BatchLine {
  size_t number = 0;  // 1-based line number in the list
  std::string name;   // the output's file name within the output directory
  std::string text;   // the tag
};

struct BatchRefusal {
  size_t number = 0;  // 1-based line number in the list
  std::string reason;
};

struct BatchList {
  std::vector<BatchLine> lines;        // the lines to write, in order
  std::vector<BatchRefusal> refusals;  // the lines refused, in order
};

// Splits the list into lines (LF or CRLF; empty lines are skipped; a UTF-8
// byte-order mark at the start is dropped), each at its first tab. Refuses,
// by line number: a line without a tab; an output name that is empty, ".",
// "..", holds a slash, a control character (NUL included) or a byte-order
// mark, begins with '-', begins or ends with a blank, is too long once the
// temporary suffix is added (255 bytes in all), or has the form of the tag
// tool's undo records or temporary files; a name used on an earlier line; a
// tag text that CheckTagText refuses with `charset`.
BatchList ParseBatchList(const std::string& contents, TagCharset charset = TagCharset::PrintableAscii);

// Reports one step of the batch: outputs done so far and in total.
using BatchProgress = std::function<void(size_t done, size_t total)>;
// Reports a line that failed: the list's name, the line number, the reason.
using BatchFailure = std::function<void(size_t line, const std::string& reason)>;

struct BatchResult {
  size_t lines = 0;    // lines that name an output (empty lines aside)
  size_t failed = 0;   // of those, the lines that failed, each reported
  size_t written = 0;  // outputs that took their names
};

// Writes one tagged copy of `input` into `outputDirectory` per line of the
// list at `listPath`, each read back with the stub's reader. A file with a
// reserved record is copied (a clone where the file system can) and patched;
// one without is tagged by appending, as 'stubkit tag set' does, with one
// warning. Outputs are written under temporary names, flushed together, then
// renamed into place. Each line commits or fails on its own: a line fails
// when its name is refused, when its output would be the input or the list
// (CheckOutput) or exists as anything but a regular file, or when writing,
// reading back or renaming it fails; that output is not written and the
// others are. Every failed line is reported through `failed`, in line order,
// after the outputs are in place. Throws ToolError when the input, the list
// or the directory cannot be used at all, or the outputs cannot be flushed
// (then none is written). Tag texts are checked with `charset`.
BatchResult RunBatch(const std::string& input, const std::string& listPath, const std::string& outputDirectory,
                     FileWriter& writer, const BatchProgress& progress, const BatchFailure& failed,
                     TagCharset charset = TagCharset::PrintableAscii);
