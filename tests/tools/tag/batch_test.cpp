// stubkit tag set --batch: a table of good and bad lines. Every good line's
// output verifies and reads back its own tag; every bad line is reported with
// its line number and written nowhere; the exit status says that some failed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "signed_file_checks.h"
#include "tag_batch.h"

namespace fs = std::filesystem;

namespace {

// One row of a batch list: an empty output means no file may appear for it, and an empty complaint
// means the report must not mention its line number.
struct Line {
  std::string text;       // the list's line, without its newline
  std::string output;     // the file it should produce ("" : none)
  std::string tag;        // its tag
  std::string complaint;  // what the report of a bad line says
};

const Line kLines[] = {
    {"en.exe\tappguid={A}&lang=en", "en.exe", "appguid={A}&lang=en", ""},
    {"de.exe\tappguid={A}&lang=de\r", "de.exe", "appguid={A}&lang=de", ""},  // CRLF
    {"", "", "", ""},                                                         // skipped
    {"tabs.exe\tname=a\tb", "", "", "the byte 0x09"},  // split at the first tab only; a tab is no text
    {"zurich.exe\tbrand=Z\xC3\xBCrich", "", "", "outside printable ASCII"},
    {"sub/x.exe\tlang=en", "", "", "contains a slash"},
    {"..\tlang=en", "", "", "is not a file name"},
    {"\tlang=en", "", "", "output name is empty"},
    {"quote.exe\tlang=\"en\"", "", "", "double quote"},
    {"empty.exe\t", "", "", "empty"},
    {"long.exe\t" + std::string(40000, 'x'), "", "", "could never start"},
    {"no tab at all", "", "", "no tab"},
    {"en.exe\tlang=fr", "", "", "already used on line 1"},
    {"last.exe\tlang=pt", "last.exe", "lang=pt", ""},
};

// Ends every entry, the last included, with a newline, so the list's line N is kLines[N-1].
std::string ListText() {
  std::string text;
  for (const Line& line : kLines) text += line.text + "\n";
  return text;
}

// Line numbers and complaints of the bad lines, as the report gives them.
void ExpectReported(const std::string& report, const std::string& listName) {
  // Counts every entry, the skipped empty one too, so that it stays equal to the tool's line
  // numbering.
  size_t number = 0;
  for (const Line& line : kLines) {
    ++number;
    const std::string where = listName + ":" + std::to_string(number) + ": ";
    const size_t at = report.find(where);
    if (line.complaint.empty()) {
      EXPECT_EQ(at, std::string::npos) << "line " << number << " reported:\n" << report;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << "line " << number << " not reported:\n" << report;
    // Looks for the complaint only in that one report line, from the prefix up to the next newline
    // or the end of the output.
    EXPECT_NE(report.substr(at, report.find('\n', at) - at).find(line.complaint), std::string::npos)
        << "line " << number << ":\n" << report;
  }
}

TEST(TagBatch, WritesEveryGoodLineAndReportsEveryBadOneByNumber) {
  // The same list runs against a fixture with a reserved tag record and one whose tag is appended;
  // both must give the same report and outputs.
  for (const char* input : {TEST_RESERVED_SIGNED, TEST_PLAIN_SIGNED}) {
    const bool reserved = std::string(input) == TEST_RESERVED_SIGNED;
    SCOPED_TRACE(reserved ? "reserved record" : "appended");
    ScratchDirectory scratch(reserved ? "batch-reserved" : "batch-appended");
    fs::create_directory(scratch / "out");
    std::ofstream(scratch / "tags.tsv", std::ios::binary) << ListText();
    const Bytes original = ReadBytes(input);

    const CommandResult run = RunCommand(std::string(TEST_STUBKIT) + " tag set " + ShellQuote(input) + " --batch " +
                                         ShellQuote((scratch / "tags.tsv").string()) + " --out-dir " +
                                         ShellQuote((scratch / "out").string()));
    // Status 1 because some lines are bad, even though the good ones are still written.
    EXPECT_EQ(run.status, 1) << run.output;
    ExpectReported(run.output, (scratch / "tags.tsv").string());
    EXPECT_EQ(run.output.find("outputs\r"), std::string::npos) << "no progress when stderr is not a terminal";

    size_t written = 0;
    for (const Line& line : kLines) {
      if (line.output.empty()) continue;
      ++written;
      const fs::path output = scratch / "out" / line.output;
      EXPECT_EQ(StubTag(output), line.tag) << line.output;
      std::string why;
      EXPECT_TRUE(SignatureVerifies(output, &why)) << line.output << ": " << why;
    }
    // Any output written for a bad line or any leftover temporary file would push the count above
    // the number of good lines.
    EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(scratch / "out"), fs::directory_iterator())),
              written)
        << "only the good lines' outputs, and no temporary files";
    // The "sub/x.exe" line must be refused before any directory is made for it.
    EXPECT_FALSE(fs::exists(scratch / "sub")) << "nothing written outside the output directory";
    // Tagging writes only to the outputs; the input fixture keeps every byte.
    EXPECT_EQ(ReadBytes(input), original);
  }
}

// With no bad lines the tool prints nothing at all and exits 0.
TEST(TagBatch, AListWithOnlyGoodLinesSucceeds) {
  ScratchDirectory scratch("batch-good");
  fs::create_directory(scratch / "out");
  std::ofstream(scratch / "tags.tsv") << "a.exe\tlang=en\nb.exe\tlang=de\n";
  const CommandResult run = RunCommand(std::string(TEST_STUBKIT) + " tag set " + TEST_RESERVED_SIGNED + " --batch " +
                                       ShellQuote((scratch / "tags.tsv").string()) + " --out-dir " +
                                       ShellQuote((scratch / "out").string()));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(StubTag(scratch / "out" / "b.exe"), "lang=de");
}

// Names that would do harm in the output directory, which here is the
// input's own: each refused line is reported, every other line is written
// whatever came before it, and the summary counts both truly.
TEST(TagBatch, HarmfulNamesFailAloneAndEveryLineIsReported) {
  // The output directory is the scratch directory itself, so the input, the list and dir.exe all
  // sit where outputs would be written.
  ScratchDirectory scratch("batch-names");
  fs::copy_file(TEST_RESERVED_SIGNED, scratch / "in.exe");
  fs::create_directory(scratch / "dir.exe");
  const std::string bom = "\xEF\xBB\xBF";
  // A byte-order mark is dropped only at the start of the file; on any later line it is refused.
  // 244 bytes is the longest name accepted and 245 the shortest refused.
  const Line lines[] = {
      {bom + "bom.exe\tlang=en", "bom.exe", "lang=en", ""},  // a mark at the start of the file is dropped
      {"dir.exe\tlang=en", "", "", "is a directory"},
      {"in.exe\tlang=de", "", "", "which writing it would destroy"},
      {"tags.tsv\tlang=de", "", "", "which writing it would destroy"},
      {"in.exe.stubkit-undo\tlang=en", "", "", "undo record"},
      {"in.exe.stubkit-undo.tmp\tlang=en", "", "", "undo record"},
      {"x.exe.tmp.AbC123\tlang=en", "", "", "temporary file"},
      {bom + "later.exe\tlang=en", "", "", "byte-order mark"},
      {std::string(245, 'a') + "\tlang=en", "", "", "245 bytes long"},
      {std::string(244, 'b') + "\tlang=en", std::string(244, 'b'), "lang=en", ""},
      {"bell\a.exe\tlang=en", "", "", "control character"},
      {"esc\x1b[2J.exe\tlang=en", "", "", "control character"},
      {"-rf\tlang=en", "", "", "begins with '-'"},
      {" lead.exe\tlang=en", "", "", "blank"},
      {"trail.exe \tlang=en", "", "", "blank"},
      {"last.exe\tlang=pt", "last.exe", "lang=pt", ""},
  };
  // The list is built and the good outputs counted from this table alone: three of its sixteen
  // lines are good.
  std::string list;
  size_t good = 0;
  for (const Line& line : lines) {
    list += line.text + "\n";
    if (!line.output.empty()) ++good;
  }
  std::ofstream(scratch / "tags.tsv", std::ios::binary) << list;
  const Bytes input = ReadBytes(scratch / "in.exe");

  const std::string listPath = (scratch / "tags.tsv").string();
  const CommandResult run = RunCommand(std::string(TEST_STUBKIT) + " tag set " + ShellQuote((scratch / "in.exe").string()) +
                                       " --batch " + ShellQuote(listPath) + " --out-dir " +
                                       ShellQuote(scratch.Path().string()));
  EXPECT_EQ(run.status, 1) << run.output;
  size_t number = 0;
  for (const Line& line : lines) {
    ++number;
    const std::string where = listPath + ":" + std::to_string(number) + ": ";
    const size_t at = run.output.find(where);
    if (line.complaint.empty()) {
      EXPECT_EQ(at, std::string::npos) << "line " << number << " reported:\n" << run.output;
      // Good outputs land directly in the scratch directory, next to the input, and must carry
      // their own tag.
      EXPECT_EQ(StubTag(scratch / line.output), line.tag) << line.output;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << "line " << number << " not reported:\n" << run.output;
    EXPECT_NE(run.output.substr(at, run.output.find('\n', at) - at).find(line.complaint), std::string::npos)
        << "line " << number << ":\n" << run.output;
  }
  // With 16 lines and 3 good ones, the summary must read "13 of 16 line(s)" and "the other 3
  // output(s) were written".
  const size_t total = sizeof(lines) / sizeof(lines[0]);
  EXPECT_NE(run.output.find(std::to_string(total - good) + " of " + std::to_string(total) + " line(s)"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("the other " + std::to_string(good) + " output(s) were written"), std::string::npos)
      << run.output;
  EXPECT_EQ(ReadBytes(scratch / "in.exe"), input);
  // The refused "dir.exe" line must leave the directory in place, not replace it with a file.
  EXPECT_TRUE(fs::is_directory(scratch / "dir.exe"));
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(scratch.Path())) {
    ++entries;
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
  }
  // 3 + 3 = 6 entries here; a temporary file or an output for a bad line would raise the count,
  // and the loop above also rejects any name containing ".tmp.".
  EXPECT_EQ(entries, 3 + good) << "the input, the list, the directory and the good outputs";
}

// Both lines fail, one because a directory already holds its name and one for its leading '-', so
// the summary reports all of them and says nothing was written.
TEST(TagBatch, SummarySaysSoWhenNothingWasWritten) {
  ScratchDirectory scratch("batch-none");
  fs::create_directory(scratch / "out");
  fs::create_directory(scratch / "out" / "a.exe");
  std::ofstream(scratch / "tags.tsv") << "a.exe\tlang=en\n-b.exe\tlang=de\n";
  const CommandResult run = RunCommand(std::string(TEST_STUBKIT) + " tag set " + TEST_RESERVED_SIGNED + " --batch " +
                                       ShellQuote((scratch / "tags.tsv").string()) + " --out-dir " +
                                       ShellQuote((scratch / "out").string()));
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("2 of 2 line(s)"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("no output was written"), std::string::npos) << run.output;
}

// Bytes outside printable ASCII pass with the explicit option, in a batch and
// for one file, and are kept as they are.
TEST(TagBatch, NonAsciiTagsOnlyWhenAsked) {
  ScratchDirectory scratch("batch-non-ascii");
  fs::create_directory(scratch / "out");
  const std::string zurich = "brand=Z\xC3\xBCrich";
  // This line holds a second tab after the tag; with --non-ascii the tab stays in the tag, where
  // without it the first table refuses a tab.
  std::ofstream(scratch / "tags.tsv", std::ios::binary) << "z.exe\t" << zurich << "\tx\n";
  const CommandResult batch = RunCommand(std::string(TEST_STUBKIT) + " tag set " + TEST_RESERVED_SIGNED +
                                         " --non-ascii --batch " + ShellQuote((scratch / "tags.tsv").string()) +
                                         " --out-dir " + ShellQuote((scratch / "out").string()));
  EXPECT_EQ(batch.status, 0) << batch.output;
  // The tag reads back byte for byte, its bytes outside printable ASCII and its tab included.
  EXPECT_EQ(StubTag(scratch / "out" / "z.exe"), zurich + "\tx");

  const std::string one = (scratch / "one.exe").string();
  // Without --non-ascii a single-file run refuses the same tag, points to percent-encoding and
  // creates no output.
  const CommandResult refused = RunCommand(std::string(TEST_STUBKIT) + " tag set " + TEST_RESERVED_SIGNED + " " +
                                           ShellQuote(zurich) + " -o " + ShellQuote(one));
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("Percent-encode"), std::string::npos) << refused.output;
  EXPECT_FALSE(fs::exists(one));
  const CommandResult accepted = RunCommand(std::string(TEST_STUBKIT) + " tag set " + TEST_RESERVED_SIGNED + " " +
                                            ShellQuote(zurich) + " -o " + ShellQuote(one) + " --non-ascii");
  EXPECT_EQ(accepted.status, 0) << accepted.output;
  EXPECT_EQ(StubTag(one), zurich);
}

}  // namespace
