// stubkit payload as a publisher runs it: the built tool in a child process.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include "check_record.h"
#include "payload_layout.h"
#include "payload_reader.h"

// Passed to posix_spawn so the child inherits the test's environment.
extern char** environ;

namespace {

// exitCode stays -1 when the child could not be started or did not exit normally.
struct Result {
  int exitCode = -1;
  std::string out, err;
};

// A missing file gives an empty string, since the unopened stream yields no characters.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  const std::string text = ReadText(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Names in dir without "." and ".."; a directory that cannot be opened gives an empty set. Tests
// compare these sets before and after a run to find leftover files.
std::set<std::string> List(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// Removes depth first. lstat does not follow symbolic links, so a link is unlinked rather than its
// target's contents removed; a missing path is ignored.
void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& name : List(path)) RemoveTree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Each test gets a fresh directory from mkdtemp and a sibling ".capture" directory for the child's
// output, so the captured streams never show up in listings of dir_.
class PayloadCommand : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/stubkit_payload_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    capture_ = dir_ + ".capture";
    ASSERT_EQ(mkdir(capture_.c_str(), 0755), 0);
    // setup.exe qualifies as a setup program by name; lib.dll contains an E8 byte followed by a
    // four-byte offset, a branch for the filter; subdir is an input that is not a regular file.
    WriteText(Path("setup.exe"), std::string(3000, 'S') + "setup");
    WriteText(Path("lib.dll"), std::string(700, 'L') + "\xE8\x10\x00\x00\x00library");
    WriteText(Path("other.dll"), "other");
    ASSERT_EQ(mkdir(Path("subdir").c_str(), 0755), 0);
  }
  void TearDown() override {
    RemoveTree(dir_);
    RemoveTree(capture_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Makes a file of `size` bytes without writing them (a hole).
  void MakeSparse(const std::string& name, off_t size) {
    const int fd = open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate extends the file without writing data, so inputs near 2 GiB cost little disk space
    // where the filesystem keeps holes.
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }

  // Runs "STUBKIT_PATH payload args..." with standard output and error redirected into files under
  // capture_, waits for it, then reads both files back.
  Result Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {STUBKIT_PATH, "payload"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // posix_spawn takes char* arguments; these point into argv's strings, which outlive the
    // child's start.
    for (std::string& a : argv) raw.push_back(&a[0]);
    raw.push_back(nullptr);

    const std::string outPath = capture_ + "/out", errPath = capture_ + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC empties the capture files, so each Run reads only its own output.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    Result result;
    const int spawned = posix_spawn(&pid, STUBKIT_PATH, &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << STUBKIT_PATH;
      return result;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal reports -1, which no expected exit code matches.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadText(outPath);
    result.err = ReadText(errPath);
    return result;
  }

  std::string dir_, capture_;
};

// Each row is one invocation that must fail with its exit code (2 for usage errors, 1 for refused
// input or failed I/O) and its message on standard error, while dir_ and subdir stay exactly as
// they were, so no partial or temporary output survives.
TEST_F(PayloadCommand, RefusesWithAClearMessageAndLeavesNothingBehind) {
  // huge.exe is exactly 2^31 bytes and is refused by itself. Each big file is 2^31 - 1 bytes; the
  // three together are about 6 GiB, so that row is refused for its total instead.
  MakeSparse("huge.exe", off_t{1} << 31);
  for (const char* name : {"big1.bin", "big2.bin", "big3.bin"}) MakeSparse(name, (off_t{1} << 31) - 1);
  const std::set<std::string> before = List(dir_);
  const std::string out = Path("out.payload");
  const std::string setup = Path("setup.exe"), lib = Path("lib.dll");

  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  } rows[] = {
      {{}, 2, "no output file given"},
      {{"-o", out}, 2, "no input files given"},
      {{"-o"}, 2, "option -o needs a file name"},
      {{"--frobnicate", "-o", out, setup}, 2, "unknown option '--frobnicate'"},
      {{"-v", "-o", out, setup}, 2, "unknown option '-v'"},
      {{"-o", out, Path("missing.exe")}, 1, "cannot read input file '" + Path("missing.exe") + "': No such file"},
      {{"-o", out, Path("subdir")}, 1, "input '" + Path("subdir") + "' is not a regular file"},
      {{"-o", out, lib, Path("other.dll")}, 1, "no member can be the setup program"},
      {{"-o", out, ".exe=" + setup}, 1, "no member can be the setup program"},
      {{"-o", out, "=" + setup}, 1, "member name '' (from '=" + setup + "') is empty"},
      {{"-o", out, "x.exe="}, 1, "'x.exe=' names no file after '='"},
      {{"-o", out, std::string(97, 'a') + ".exe=" + setup}, 1, "is 101 bytes long"},
      {{"-o", out, "sub/x.exe=" + setup}, 1, "contains a directory separator"},
      {{"-o", out, "/x.exe=" + setup}, 1, "is an absolute path"},
      {{"-o", out, "C:x.exe=" + setup}, 1, "starts with a drive letter"},
      {{"-o", out, "..\\x.exe=" + setup}, 1, "refers to a parent directory"},
      {{"-o", out, "a\"b.exe=" + setup}, 1, "contains a double quote"},
      {{"-o", out, "a?b.exe=" + setup}, 1, "contains '?'"},
      {{"-o", out, "nul.exe=" + setup}, 1, "reserved Windows device name"},
      {{"-o", out, "Setup.exe=" + setup, "SETUP.EXE=" + Path("other.dll")}, 1,
       "members 'Setup.exe' (from 'Setup.exe=" + setup + "') and 'SETUP.EXE' (from 'SETUP.EXE=" + Path("other.dll") +
           "') are one file on Windows"},
      {{"-o", out, setup, "LIB.dll=" + Path("other.dll"), lib}, 1, "are one file on Windows"},
      {{"-o", out, setup, Path("huge.exe")}, 1, "'" + Path("huge.exe") + "' is 2147483648 bytes"},
      {{"-o", out, setup, Path("big1.bin"), Path("big2.bin"), Path("big3.bin")}, 1, "smaller than 4 GiB"},
      {{"-o", Path("nodir/out.payload"), setup}, 1, "cannot create '" + Path("nodir/out.payload") + "' (a new file beside it)"},
      {{"-o", Path("subdir"), setup}, 1, "the output '" + Path("subdir") + "' is a directory"},
      {{"-o", out, "--check-record-of"}, 2, "option --check-record-of needs a payload file"},
      {{"--check-record-of", setup, "-o", out, lib}, 2, "--check-record-of takes no member files"},
      {{"--check-record-of", Path("missing.payload"), "-o", out}, 1,
       "cannot read payload file '" + Path("missing.payload") + "'"},
  };
  // SCOPED_TRACE labels any failure with the command line, since rows otherwise fail with similar
  // output.
  for (const auto& row : rows) {
    std::string shown;
    for (const std::string& a : row.args) shown += " " + a;
    SCOPED_TRACE("stubkit payload" + shown);
    const Result r = Run(row.args);
    EXPECT_EQ(r.exitCode, row.exitCode);
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    // Checked after every row rather than once at the end, so a leftover file is tied to the
    // command that made it.
    EXPECT_EQ(List(dir_), before);
    EXPECT_TRUE(List(Path("subdir")).empty());
  }
}

// lib.dll alone gives no setup program, so the run fails; the output file's earlier content must
// still be there afterwards.
TEST_F(PayloadCommand, FailureKeepsAnExistingOutput) {
  WriteText(Path("out.payload"), "previous payload");
  const Result r = Run({"-o", Path("out.payload"), Path("lib.dll")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(ReadText(Path("out.payload")), "previous payload");
}

TEST_F(PayloadCommand, WritesMembersInTheGivenOrderWithRenamesAndRepeats) {
  WriteText(Path("out.payload"), "previous payload");
  const Result r = Run({"--list", "-o", Path("out.payload"), Path("lib.dll"), Path("setup.exe"),
                        "Second.exe=" + Path("other.dll"), Path("lib.dll")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("setup.exe  (setup program)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Second.exe  (setup program)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("4 members, 3 distinct names"), std::string::npos) << r.out;
  EXPECT_EQ(List(dir_), (std::set<std::string>{"lib.dll", "other.dll", "out.payload", "setup.exe", "subdir"}));

  DecodedPayload d;
  ASSERT_EQ(DecodePayload922(ReadBytes(Path("out.payload")), d), "");
  std::vector<TarHeader> headers;
  size_t end = 0;
  ASSERT_EQ(WalkTar(d.archive, headers, end), "");
  const struct {
    const char* name;
    const char* file;
  } expected[] = {
      {"lib.dll", "lib.dll"}, {"setup.exe", "setup.exe"}, {"Second.exe", "other.dll"}, {"lib.dll", "lib.dll"}};
  ASSERT_EQ(headers.size(), 4u);
  // Each member's bytes are cut from the archive at dataOffset for size bytes and compared with
  // the source file given in expected.
  for (size_t i = 0; i < headers.size(); ++i) {
    EXPECT_EQ(headers[i].name, expected[i].name);
    EXPECT_EQ(headers[i].typeflag, '0');
    const std::vector<uint8_t> content(
        d.archive.begin() + static_cast<std::ptrdiff_t>(headers[i].dataOffset),
        d.archive.begin() + static_cast<std::ptrdiff_t>(headers[i].dataOffset + headers[i].size));
    EXPECT_EQ(content, ReadBytes(Path(expected[i].file))) << expected[i].name;
  }
  EXPECT_EQ(d.archive.size() % 10240, 0u);
}

// Names that Windows writes to one file are refused unless every one of them
// carries the same bytes (see the refusals above for other content).
TEST_F(PayloadCommand, NamesThatAreOneFileOnWindowsMayRepeatTheSameBytes) {
  // The same file is added once under a case-changed name and once under its own name; both runs
  // must succeed with nothing on standard error.
  for (const std::string& repeat : {"LIB.DLL=" + Path("lib.dll"), Path("lib.dll")}) {
    const Result r = Run({"-o", Path("out.payload"), Path("setup.exe"), Path("lib.dll"), repeat});
    EXPECT_EQ(r.exitCode, 0) << repeat << ": " << r.err;
    EXPECT_EQ(r.err, "") << repeat;
  }
}

// Looks only for each option's spelling in the help text, not for its description.
TEST_F(PayloadCommand, HelpDescribesEveryOption) {
  const Result r = Run({"--help"});
  EXPECT_EQ(r.exitCode, 0);
  for (const char* option : {"-o, --output", "-l, --list", "-h, --help", "--fast", "--threads N", "--check-record-of", "NAME=FILE"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

// Builds a payload, then asks for its check record, and compares that with one written in-process
// from the payload's size and CRC-32; VerifyPayload must also accept the pair.
TEST_F(PayloadCommand, CheckRecordOfAPayloadFile) {
  ASSERT_EQ(Run({"-o", Path("out.payload"), Path("setup.exe"), Path("lib.dll")}).exitCode, 0);
  const Result r = Run({"--check-record-of", Path("out.payload"), "-o", Path("out.check")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<uint8_t> payload = ReadBytes(Path("out.payload"));
  std::vector<uint8_t> expected(kCheckRecordSize);
  WriteCheckRecord(static_cast<uint32_t>(payload.size()), PayloadCrc32(payload.data(), payload.size()),
                   expected.data());
  EXPECT_EQ(ReadBytes(Path("out.check")), expected);
  EXPECT_EQ(VerifyPayload(expected.data(), expected.size(), payload.data(), static_cast<uint32_t>(payload.size())),
            PayloadCheck::kMatches);
}

// The two encodings may differ byte for byte, so only their decoded archives are compared.
TEST_F(PayloadCommand, FastEncodingDecodesToTheSameArchive) {
  ASSERT_EQ(Run({"-o", Path("best.payload"), Path("setup.exe"), Path("lib.dll")}).exitCode, 0);
  ASSERT_EQ(Run({"--fast", "-o", Path("fast.payload"), Path("setup.exe"), Path("lib.dll")}).exitCode, 0);
  DecodedPayload best, fast;
  ASSERT_EQ(DecodePayload922(ReadBytes(Path("best.payload")), best), "");
  ASSERT_EQ(DecodePayload922(ReadBytes(Path("fast.payload")), fast), "");
  EXPECT_EQ(best.archive, fast.archive);
}

TEST_F(PayloadCommand, FullDiskWhileEncodingLeavesNothingBehind) {
  // 2 MiB that do not compress, under a file size limit of 256 KiB: the
  // spilled BCJ2 streams, or else the payload itself, cannot be written.
  std::string data(2 << 20, '\0');
  // A linear congruential step; the top byte of each state becomes the data, the same on every
  // run.
  uint32_t state = 12345;
  for (char& c : data) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  WriteText(Path("data.bin"), data);
  WriteText(Path("out.payload"), "previous payload");
  const std::set<std::string> before = List(dir_);
  // ulimit -f 512 counts 512-byte blocks, the 256 KiB limit. Ignoring XFSZ makes an oversized
  // write fail with "File too large" instead of killing the process. Inside the quoted script, $0
  // to $3 are the tool path and the three file paths given after it.
  const std::string command = "sh -c 'ulimit -f 512; trap \"\" XFSZ; exec \"$0\" payload -o \"$1\" \"$2\" \"$3\"' " +
                              std::string(STUBKIT_PATH) + " " + Path("out.payload") + " " + Path("setup.exe") + " " +
                              Path("data.bin") + " 2>" + capture_ + "/err";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string err = ReadText(capture_ + "/err");
  EXPECT_NE(err.find("stubkit payload: cannot write"), std::string::npos) << err;
  EXPECT_NE(err.find("File too large"), std::string::npos) << err;
  EXPECT_EQ(List(dir_), before) << "no temporary file is left";
  EXPECT_EQ(ReadText(Path("out.payload")), "previous payload");
}

// The 3 MiB sparse input is cheap to make; with standard error going to a file the tool must print
// nothing, while on a pseudo-terminal it must show filtering and compressing progress with sizes
// and rates.
TEST_F(PayloadCommand, ProgressOnlyOnATerminal) {
  MakeSparse("data.bin", 3 << 20);
  const std::vector<std::string> args = {"-o", Path("out.payload"), Path("setup.exe"), Path("data.bin")};
  EXPECT_EQ(Run(args).err, "") << "nothing extra when standard error is a file";

  // Only the terminal half is skipped; the file half above has already run.
  if (std::system("script --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) is not installed";
  // script(1) runs the command on a pseudo-terminal and copies what it shows.
  std::string command = std::string("script -qec '") + STUBKIT_PATH + " payload";
  for (const std::string& a : args) command += " " + a;
  // script's own log goes to /dev/null, and what it copies from the terminal is captured in tty.
  command += "' /dev/null > " + capture_ + "/tty 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string shown = ReadText(capture_ + "/tty");
  for (const char* part : {"stubkit payload: filtering", "stubkit payload: compressing", " MiB, ", " MiB/s"})
    EXPECT_NE(shown.find(part), std::string::npos) << part << " in: " << shown;
}

}  // namespace
