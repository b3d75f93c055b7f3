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
#include "mapped_file.h"
#include "tag_copy.h"
#include "tag_file.h"
#include "tag_in_place.h"
#include "tag_journal.h"
#include "tag_record.h"
#include "tool_error.h"

namespace {

constexpr size_t kLongestFileName = 255;

// Why `name` cannot be an output's file name, or "" when it can.
std::string RefuseName(const std::string& name) {
  if (name.empty()) return "the output name is empty";
  if (name == "." || name == "..") return "the output name '" + name + "' is not a file name";
  if (name.find('/') != std::string::npos) return "the output name '" + name + "' contains a slash";
  if (name.find('\0') != std::string::npos) return "the output name contains a NUL byte";
  if (name.size() > kLongestFileName) return "the output name is longer than 255 bytes";
  return {};
}

}  // namespace

BatchList ParseBatchList(const std::string& contents, TagCharset charset) {
  BatchList list;
  std::map<std::string, size_t> firstUse;
  size_t number = 0;
  for (size_t at = 0; at < contents.size();) {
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

size_t RunBatch(const std::string& input, const std::string& listPath, const std::string& outputDirectory,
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
  MappedFile source(input, false);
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

  std::vector<std::unique_ptr<StagedFile>> staged;
  size_t done = 0;
  for (const BatchLine& line : list.lines) {
    const std::string output = outputDirectory + "/" + line.name;
    try {
      auto file = std::make_unique<StagedFile>(output, mode);
      if (kind == RecordKind::Reserved) {
        const std::optional<ReservedTagPatch> patch = PlanReservedTag(source.View(), line.text);
        WritePatchedCopy(source.Get(), source.View().size(), *patch, *file, writer);
      } else {
        Bytes tagged = whole;
        SetTag(tagged, line.text);
        writer.WriteAt(file->Get(), tagged.data(), tagged.size(), 0, file->Path());
      }
      file->Close();
      CheckReadsBack(file->Path(), TagEdit{line.text});
      staged.push_back(std::move(file));
    } catch (const ToolError& error) {
      failures.emplace(line.number, error.what());
    }
    if (progress) progress(++done, list.lines.size());
  }

  // One flush for all outputs, then each takes its name.
  {
    Descriptor handle(::open(outputDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle.Get() < 0 || ::syncfs(handle.Get()) != 0) {
      throw ToolError("cannot flush the outputs in " + outputDirectory + ": " + std::strerror(errno));
    }
  }
  for (const std::unique_ptr<StagedFile>& file : staged) file->Commit(writer);
  writer.SyncDirectoryOf(outputDirectory + "/.");
  for (const auto& [number, reason] : failures) failed(number, reason);
  return failures.size();
}
