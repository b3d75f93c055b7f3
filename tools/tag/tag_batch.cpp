#include "tag_batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "descriptor.h"
#include "output_identity.h"
#include "pe_file_snapshot.h"
#include "tag_copy.h"
#include "tag_file.h"
#include "tag_in_place.h"
#include "tag_journal.h"
#include "tag_record.h"
#include "tool_error.h"

namespace {

constexpr size_t kLongestFileName = 255;
// An output is first written as NAME.tmp.XXXXXX beside its final name
// (StagedFile), so its name must leave room for those 11 bytes.
constexpr char kTemporarySuffix[] = ".tmp.XXXXXX";
constexpr size_t kTemporarySuffixLength = sizeof(kTemporarySuffix) - 1;
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A name in the form of a temporary file that stubkit (or mkstemp) makes
// beside an output: NAME.tmp.XXXXXX.
bool LooksTemporary(const std::string& name) {
  const size_t suffix = kTemporarySuffixLength;
  return name.size() > suffix && name.compare(name.size() - suffix, 5, ".tmp.") == 0;
}

// Why `name` cannot be an output's file name, or "" when it can. Besides
// what is no file name at all, names that would do harm in the output
// directory are refused: those of the tag tool's own undo records and
// temporary files (another run would take them for its own), names a shell
// or another tool would misread (a leading '-', blanks at either end,
// control characters, a byte-order mark) and names too long for the
// temporary name written first.
std::string RefuseName(const std::string& name) {
  if (name.empty()) return "the output name is empty";
  if (name == "." || name == "..") return "the output name '" + name + "' is not a file name";
  if (name.find('/') != std::string::npos) return "the output name '" + name + "' contains a slash";
  if (name.find('\0') != std::string::npos) return "the output name contains a NUL byte";
  for (const char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F)
      return "the output name contains a control character (byte " + std::to_string(byte) + ")";
  }
  if (name.find(kByteOrderMark) != std::string::npos)
    return "the output name contains a byte-order mark (save the list without one, or only at its start)";
  if (name.size() + kTemporarySuffixLength > kLongestFileName)
    return "the output name is " + std::to_string(name.size()) + " bytes long; file names hold " +
           std::to_string(kLongestFileName) + " bytes, and writing it takes " +
           std::to_string(kTemporarySuffixLength) + " more for its temporary name";
  if (name[0] == '-') return "the output name '" + name + "' begins with '-', which commands take for an option";
  if (name.front() == ' ' || name.back() == ' ')
    return "the output name '" + name + "' begins or ends with a blank";
  const std::string undo = UndoRecordPath("");
  if (EndsWith(name, undo) || name.find(undo + ".") != std::string::npos)
    return "the output name '" + name + "' is that of an undo record of the tag tool";
  if (LooksTemporary(name)) return "the output name '" + name + "' is that of a temporary file of the tag tool";
  return {};
}

}  // namespace

BatchList ParseBatchList(const std::string& contents, TagCharset charset) {
  BatchList list;
  std::map<std::string, size_t> firstUse;
  size_t number = 0;
  // A byte-order mark at the start of the file belongs to no name.
  const size_t start = contents.compare(0, 3, kByteOrderMark) == 0 ? 3 : 0;
  for (size_t at = start; at < contents.size();) {
    size_t end = contents.find('\n', at);
    if (end == std::string::npos) end = contents.size();
    std::string line = contents.substr(at, end - at);
    at = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto refuse = [&](const std::string& reason) { list.refusals.push_back(BatchRefusal{number, reason}); };
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      refuse("no tab between the output name and the tag text");
      continue;
    }
    BatchLine entry{number, line.substr(0, tab), line.substr(tab + 1)};
    const std::string badName = RefuseName(entry.name);
    if (!badName.empty()) {
      refuse(badName);
      continue;
    }
    try {
      CheckTagText(entry.text, charset);
    } catch (const ToolError& error) {
      refuse(error.what());
      continue;
    }
    const auto [used, isNew] = firstUse.emplace(entry.name, number);
    if (!isNew) {
      refuse("the output name '" + entry.name + "' is already used on line " + std::to_string(used->second));
      continue;
    }
    list.lines.push_back(std::move(entry));
  }
  return list;
}

BatchResult RunBatch(const std::string& input, const std::string& listPath, const std::string& outputDirectory,
                     FileWriter& writer, const BatchProgress& progress, const BatchFailure& failed,
                     TagCharset charset) {
  const Bytes listBytes = ReadWholeFile(listPath);
  const BatchList list = ParseBatchList(std::string(listBytes.begin(), listBytes.end()), charset);
  struct stat directory = {};
  if (::stat(outputDirectory.c_str(), &directory) != 0 || !S_ISDIR(directory.st_mode)) {
    throw ToolError("the output directory " + outputDirectory + " does not exist");
  }

  // Refused lines are reported in order among the others.
  std::map<size_t, std::string> failures;
  for (const BatchRefusal& refusal : list.refusals) failures.emplace(refusal.number, refusal.reason);

  RecoverInterruptedEdit(input, writer);
  const PeFileSnapshot source(input, EditLock::Shared);
  const mode_t mode = source.Status().st_mode & 07777;
  RecordKind kind;
  try {
    kind = FindTagRecord(source.View()).kind;
  } catch (const ToolError& error) {
    throw ToolError(input + ": " + error.what());
  }
  Bytes whole;
  if (kind != RecordKind::Reserved) {
    whole = ReadWholeFile(input);
    std::fprintf(stderr,
                 "stubkit tag set: warning: %s has no reserved tag record, so each tag is appended after the "
                 "signature (see 'stubkit tag set --help')\n",
                 input.c_str());
  }

  struct Staged {
    size_t number;
    std::unique_ptr<StagedFile> file;
  };
  std::vector<Staged> staged;
  size_t done = 0;
  for (const BatchLine& line : list.lines) {
    const std::string output = outputDirectory + "/" + line.name;
    try {
      // Neither the input nor the list may be replaced, nor a directory,
      // device or FIFO that happens to bear the name.
      CheckOutput(output, {input, listPath});
      auto file = std::make_unique<StagedFile>(output, mode);
      if (kind == RecordKind::Reserved) {
        const std::optional<ReservedTagPatch> patch = PlanReservedTag(source.View(), line.text);
        WritePatchedCopy(source.Get(), source.View().size(), *patch, *file, writer);
      } else {
        Bytes tagged = whole;
        SetTag(tagged, line.text);
        writer.WriteAt(file->Get(), tagged.data(), tagged.size(), 0, output);
      }
      file->Close();
      CheckReadsBack(file->Path(), TagEdit{line.text}, output);
      staged.push_back(Staged{line.number, std::move(file)});
    } catch (const ToolError& error) {
      failures.emplace(line.number, error.what());
    }
    if (progress) progress(++done, list.lines.size());
  }

  // The copies hold what was read only if no writer outside the lock came.
  source.CheckUnchanged();
  // One flush for all outputs, then each takes its name: one that cannot
  // (its name taken meanwhile by a directory, say) fails alone.
  {
    Descriptor handle(::open(outputDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle.Get() < 0 || ::syncfs(handle.Get()) != 0) {
      throw ToolError("cannot flush the outputs in " + outputDirectory + ": " + std::strerror(errno) +
                      "; none was written");
    }
  }
  BatchResult result;
  result.lines = list.lines.size() + list.refusals.size();
  for (Staged& entry : staged) {
    try {
      CheckOutput(entry.file->Destination(), {input, listPath});
      entry.file->Commit(writer);
      ++result.written;
    } catch (const ToolError& error) {
      failures.emplace(entry.number, error.what());
    }
  }
  for (const auto& [number, reason] : failures) failed(number, reason);
  result.failed = failures.size();
  if (result.written != 0) writer.SyncDirectoryOf(outputDirectory + "/.");
  return result;
}
