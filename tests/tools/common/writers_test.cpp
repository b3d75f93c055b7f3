// Every command that writes a file refuses an output that is one of its
// inputs, however it is named, and an output that exists as anything but a
// regular file; the input and the thing in the way stay as they were. Each
// writer takes --output=FILE as well as -o FILE.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "signed_file_checks.h"

namespace fs = std::filesystem;

namespace {

// A writer: its command line with {in} (the input at stake) and {out}.
struct Writer {
  const char* name;
  const char* command;
};

// The input is a copy of the signed test image with a reserved record. Not
// every writer could use it (a signed stub, say), but the refusal comes
// before any input is read, and the message tells which one it was.
const Writer kWriters[] = {
    {"build, a member", "build -o {out} Setup.exe=setup.bin {in}"},
    {"build --stub", "build -o {out} --stub {in} Setup.exe=setup.bin"},
    {"build --payload", "build --output={out} --payload {in}"},
    {"build --icon", "build -o {out} --icon {in} Setup.exe=setup.bin"},
    {"payload", "payload -o {out} Setup.exe=setup.bin data={in}"},
    {"payload --check-record-of", "payload --check-record-of {in} --output={out}"},
    {"tag set -o", "tag set {in} lang=en -o {out}"},
    {"tag clear -o", "tag clear {in} --output={out}"},
    {"tag reserve --into -o", "tag reserve --into {in} -o {out}"},
};

// How the output names something that is there already.
struct Case {
  const char* what;
  // Makes what `out` names, given the input at `in`; false to skip the row.
  std::function<bool(const fs::path& in, const fs::path& out)> make;
  bool needsInput;          // a case about the input (else about what is in the way)
  const char* complaint;    // part of the message
};

const Case kCases[] = {
    {"the same path", [](const fs::path&, const fs::path&) { return true; }, true, "is also an input"},
    {"a ./ spelling", [](const fs::path&, const fs::path&) { return true; }, true, "(the same file)"},
    {"a hard link", [](const fs::path& in, const fs::path& out) { return ::link(in.c_str(), out.c_str()) == 0; }, true,
     "(the same file)"},
    {"a symbolic link", [](const fs::path& in, const fs::path& out) { return ::symlink(in.c_str(), out.c_str()) == 0; },
     true, "(the same file)"},
    {"a device node",
     [](const fs::path&, const fs::path& out) { return ::mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
     false, "is a character device, not a regular file"},
    {"a FIFO", [](const fs::path&, const fs::path& out) { return ::mkfifo(out.c_str(), 0600) == 0; }, false,
     "is a FIFO, not a regular file"},
    {"a directory", [](const fs::path&, const fs::path& out) { return fs::create_directory(out); }, false,
     "is a directory, not a regular file"},
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string Stubkit(const std::string& arguments, const fs::path& directory) {
  return "cd " + ShellQuote(directory.string()) + " && " + ShellQuote(TEST_STUBKIT) + " " + arguments + " 2>&1";
}

mode_t TypeOf(const fs::path& path) {
  struct stat status = {};
  return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & S_IFMT) : 0;
}

TEST(Writers, RefuseAnOutputThatIsAnInputOrNotARegularFile) {
  for (const Writer& writer : kWriters) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(writer.name) + ", output " + c.what);
      ScratchDirectory scratch("writers");
      fs::copy_file(TEST_RESERVED_SIGNED, scratch / "in.exe");
      std::ofstream(scratch / "setup.bin") << "MZ";
      const fs::path in = scratch / "in.exe";
      std::string outName = "out.exe";
      if (std::string(c.what) == "the same path") outName = "in.exe";
      if (std::string(c.what) == "a ./ spelling") outName = "./in.exe";
      const fs::path out = scratch / outName;
      if (outName == "out.exe" && !c.make(in, out)) {
        ASSERT_EQ(errno, EPERM) << "only a device node may be beyond this user";
        continue;
      }
      const mode_t typeBefore = TypeOf(out);
      const Bytes before = ReadBytes(in);

      const std::string command = Replace(Replace(writer.command, "{in}", "in.exe"), "{out}", outName);
      const CommandResult run = RunCommand(Stubkit(command, scratch.Path()));
      EXPECT_EQ(run.status, 1) << command << "\n" << run.output;
      EXPECT_NE(run.output.find(c.complaint), std::string::npos) << command << "\n" << run.output;
      EXPECT_EQ(ReadBytes(in), before) << "the input is unchanged";
      EXPECT_EQ(TypeOf(out), typeBefore) << "what the output names is still there";
      size_t entries = 0;
      for (const auto& entry : fs::directory_iterator(scratch.Path())) {
        ++entries;
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
      }
      EXPECT_EQ(entries, outName == "out.exe" ? 3u : 2u) << "nothing was written";
    }
  }
}

// The PEM of 'tag reserve' has no input, but the same refusal of what is
// not a regular file; /dev/null itself is the case at stake for root.
TEST(Writers, ReserveRefusesADeviceOrFifoOrDirectory) {
  ScratchDirectory scratch("writers-reserve");
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
  fs::create_directory(scratch / "dir");
  for (const char* out : {"fifo", "dir", "/dev/null"}) {
    const CommandResult run = RunCommand(Stubkit(std::string("tag reserve -o ") + out, scratch.Path()));
    EXPECT_EQ(run.status, 1) << out << "\n" << run.output;
    EXPECT_NE(run.output.find("not a regular file"), std::string::npos) << run.output;
  }
  EXPECT_EQ(TypeOf("/dev/null"), static_cast<mode_t>(S_IFCHR));
  EXPECT_EQ(TypeOf(scratch / "fifo"), static_cast<mode_t>(S_IFIFO));
}

// -o FILE and --output=FILE write the same, in every writing command; an
// argument that looks like a tag but comes before '--' is named as such.
TEST(Writers, OutputOptionSpellings) {
  struct Spelled {
    const char* command;
    bool sameBytes;  // each run writes the same bytes (a reserved record's key is new each time)
  };
  const Spelled writers[] = {
      {"build {o} Setup.exe=setup.bin", true},
      {"payload {o} Setup.exe=setup.bin", true},
      {"tag set in.exe lang=en {o}", true},
      {"tag clear in.exe {o}", true},
      {"tag reserve --into plain.exe {o}", false},
      {"tag reserve {o}", false},
  };
  for (const Spelled& writer : writers) {
    ScratchDirectory scratch("writers-spelling");
    fs::copy_file(TEST_RESERVED_SIGNED, scratch / "in.exe");
    fs::copy_file(TEST_PLAIN_SIGNED, scratch / "plain.exe");
    std::ofstream(scratch / "setup.bin") << "MZ";
    for (const char* spelling : {"-o short.out", "--output long.out", "--output=equals.out"}) {
      const std::string command = Replace(writer.command, "{o}", spelling);
      const CommandResult run = RunCommand(Stubkit(command, scratch.Path()));
      EXPECT_EQ(run.status, 0) << command << "\n" << run.output;
    }
    const Bytes written = ReadBytes(scratch / "equals.out");
    EXPECT_FALSE(written.empty()) << writer.command;
    if (!writer.sameBytes) continue;
    EXPECT_EQ(ReadBytes(scratch / "short.out"), written) << writer.command;
    EXPECT_EQ(ReadBytes(scratch / "long.out"), written) << writer.command;
  }

  for (const char* command : {"tag set in.exe -lang=en", "build -o x.exe -setup.exe", "payload -o x -lang"}) {
    const CommandResult run = RunCommand(Stubkit(command, "/"));
    EXPECT_EQ(run.status, 2) << command << "\n" << run.output;
    EXPECT_NE(run.output.find("goes after '--'"), std::string::npos) << command << "\n" << run.output;
  }
}

}  // namespace
