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

// Splits the list into lines (LF or CRLF; empty lines are skipped), each at
// its first tab. Refuses, by line number: a line without a tab; an output name
// that is empty, ".", "..", longer than 255 bytes, or holds a slash or a NUL;
// a name used on an earlier line; a tag text that CheckTagText refuses with
// `charset`.
BatchList ParseBatchList(const std::string& contents, TagCharset charset = TagCharset::PrintableAscii);

// Reports one step of the batch: outputs done so far and in total.
using BatchProgress = std::function<void(size_t done, size_t total)>;
// Reports a line that failed: the list's name, the line number, the reason.
using BatchFailure = std::function<void(size_t line, const std::string& reason)>;

// Writes one tagged copy of `input` into `outputDirectory` per line of the
// list at `listPath`, each read back with the stub's reader. A file with a
// reserved record is copied (a clone where the file system can) and patched;
// one without is tagged by appending, as 'stubkit tag set' does, with one
// warning. Outputs are written under temporary names, flushed together, then
// renamed into place; an output whose line fails is not written. Returns the
// number of lines that failed (reported through `failed`, refused lines
// included). Tag texts are checked with `charset`. Throws ToolError when the
// input, the list or the directory cannot be used at all.
size_t RunBatch(const std::string& input, const std::string& listPath, const std::string& outputDirectory,
                FileWriter& writer, const BatchProgress& progress, const BatchFailure& failed,
                TagCharset charset = TagCharset::PrintableAscii);
