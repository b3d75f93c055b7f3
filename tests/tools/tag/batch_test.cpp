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

std::string ListText() {
  std::string text;
  for (const Line& line : kLines) text += line.text + "\n";
  return text;
}

// Line numbers and complaints of the bad lines, as the report gives them.
void ExpectReported(const std::string& report, const std::string& listName) {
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
    EXPECT_NE(report.substr(at, report.find('\n', at) - at).find(line.complaint), std::string::npos)
        << "line " << number << ":\n" << report;
  }
}

TEST(TagBatch, WritesEveryGoodLineAndReportsEveryBadOneByNumber) {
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
    EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(scratch / "out"), fs::directory_iterator())),
              written)
        << "only the good lines' outputs, and no temporary files";
    EXPECT_FALSE(fs::exists(scratch / "sub")) << "nothing written outside the output directory";
    EXPECT_EQ(ReadBytes(input), original);
  }
}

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

// Bytes outside printable ASCII pass with the explicit option, in a batch and
// for one file, and are kept as they are.
TEST(TagBatch, NonAsciiTagsOnlyWhenAsked) {
  ScratchDirectory scratch("batch-non-ascii");
  fs::create_directory(scratch / "out");
  const std::string zurich = "brand=Z\xC3\xBCrich";
  std::ofstream(scratch / "tags.tsv", std::ios::binary) << "z.exe\t" << zurich << "\tx\n";
  const CommandResult batch = RunCommand(std::string(TEST_STUBKIT) + " tag set " + TEST_RESERVED_SIGNED +
                                         " --non-ascii --batch " + ShellQuote((scratch / "tags.tsv").string()) +
                                         " --out-dir " + ShellQuote((scratch / "out").string()));
  EXPECT_EQ(batch.status, 0) << batch.output;
  EXPECT_EQ(StubTag(scratch / "out" / "z.exe"), zurich + "\tx");

  const std::string one = (scratch / "one.exe").string();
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
