// Tagging a signed file with a reserved record by writing only what changes:
// in place, a crash at any write leaves (once the next command has run) the
// old tag or the new one and a valid signature; with -o the input stays as
// it was; a damaged undo record is never applied.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "file_writer.h"
#include "signed_file_checks.h"
#include "tag_in_place.h"
#include "tag_journal.h"
#include "tool_error.h"

namespace fs = std::filesystem;

namespace {

// A file writer that ends the process at its `stopAt`-th call (counting from
// 0), as a crash or power cut would: a write is cut after half of its bytes;
// a flush, rename or removal simply never happens.
class CrashingWriter : public FileWriter {
public:
  explicit CrashingWriter(int stopAt) : stopAt_(stopAt) {}
  void WriteAt(int descriptor, const uint8_t* data, size_t size, uint64_t offset, const std::string& path) override {
    if (Due()) {
      FileWriter::WriteAt(descriptor, data, size / 2, offset, path);
      ::_exit(0);
    }
    FileWriter::WriteAt(descriptor, data, size, offset, path);
  }
  void CopyContents(int from, int to, uint64_t size, const std::string& path) override {
    if (Due()) ::_exit(0);
    FileWriter::CopyContents(from, to, size, path);
  }
  void Sync(int descriptor, const std::string& path) override {
    if (Due()) ::_exit(0);
    FileWriter::Sync(descriptor, path);
  }
  void SyncDirectoryOf(const std::string& path) override {
    if (Due()) ::_exit(0);
    FileWriter::SyncDirectoryOf(path);
  }
  void Rename(const std::string& from, const std::string& to) override {
    if (Due()) ::_exit(0);
    FileWriter::Rename(from, to);
  }
  void Remove(const std::string& path) override {
    if (Due()) ::_exit(0);
    FileWriter::Remove(path);
  }

private:
  bool Due() { return calls_++ == stopAt_; }
  int stopAt_;
  int calls_ = 0;
};

constexpr int kFinished = 3;

// Runs the edit in a child process that "crashes" at write `stopAt`. True when
// the crash happened, false when the edit finished before reaching it.
bool EditCrashingAt(const fs::path& file, const TagEdit& edit, int stopAt) {
  const pid_t child = ::fork();
  if (child == 0) {
    CrashingWriter writer(stopAt);
    try {
      EditReservedInPlace(file.string(), edit, writer);
    } catch (...) {
      ::_exit(4);
    }
    ::_exit(kFinished);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 4) << "the edit failed instead of crashing";
  return WEXITSTATUS(status) != kFinished;
}

TEST(TagInPlace, ACrashAtAnyWriteLeavesTheOldOrTheNewTagAndAValidSignature) {
  ScratchDirectory scratch("crash");
  const fs::path file = scratch / "stub.exe";
  const std::string newTag = "appguid={8A69D345-D564-463C-AFF1-A69D9E530F96}&lang=de&iid=new";

  struct Case {
    const char* name;
    std::string oldTag;  // "" : an empty reserved record
    TagEdit edit;
  };
  const Case cases[] = {
      {"first tag", "", TagEdit{newTag}},
      {"longer tag over a shorter one", "lang=en", TagEdit{newTag}},
      {"shorter tag over a longer one", newTag + "&more=1", TagEdit{std::string("lang=fr")}},
      {"clearing", "lang=en", TagEdit{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The files before and after an edit that is never interrupted.
    fs::copy_file(TEST_RESERVED_SIGNED, file, fs::copy_options::overwrite_existing);
    if (!c.oldTag.empty()) {
      ASSERT_TRUE(EditReservedInPlace(file.string(), TagEdit{c.oldTag}, SystemFileWriter()));
    }
    const Bytes before = ReadBytes(file);
    ASSERT_TRUE(EditReservedInPlace(file.string(), c.edit, SystemFileWriter()));
    const Bytes after = ReadBytes(file);
    const std::string wanted = c.edit.text ? *c.edit.text : "<none>";
    const std::string old = c.oldTag.empty() ? "<none>" : c.oldTag;

    int crashes = 0;
    for (int stopAt = 0;; ++stopAt) {
      SCOPED_TRACE("crash at write " + std::to_string(stopAt));
      ASSERT_TRUE(WriteBytes(file, before));
      if (!EditCrashingAt(file, c.edit, stopAt)) break;
      ++crashes;
      RecoverInterruptedEdit(file.string(), SystemFileWriter());
      EXPECT_FALSE(fs::exists(UndoRecordPath(file.string())));
      EXPECT_FALSE(fs::exists(UndoRecordPath(file.string()) + ".tmp"));
      const Bytes now = ReadBytes(file);
      EXPECT_TRUE(now == before || now == after) << "neither the old file nor the new one";
      const std::string tag = StubTag(file);
      EXPECT_TRUE(tag == old || tag == wanted) << tag;
      std::string why;
      EXPECT_TRUE(SignatureVerifies(file, &why)) << why;
    }
    EXPECT_EQ(crashes, 8) << "every write of the edit (the undo record: 4, the patch: 3, the removal: 1) once";
    // A finished edit whose undo record was left behind keeps its new tag.
    ASSERT_TRUE(WriteBytes(file, after));
    UndoRecord leftOver;
    struct stat status = {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    leftOver.device = status.st_dev;
    leftOver.inode = status.st_ino;
    leftOver.size = after.size();
    for (size_t at = 0; at < after.size(); ++at) {
      if (before[at] != after[at]) leftOver.spans.push_back({at, Bytes{before[at]}, Bytes{after[at]}});
    }
    ASSERT_TRUE(WriteBytes(UndoRecordPath(file.string()), EncodeUndoRecord(leftOver)));
    EXPECT_FALSE(RecoverInterruptedEdit(file.string(), SystemFileWriter()));
    EXPECT_EQ(ReadBytes(file), after);
    EXPECT_FALSE(fs::exists(UndoRecordPath(file.string())));
  }
}

TEST(TagInPlace, TheNextCommandFinishesAnInterruptedEdit) {
  ScratchDirectory scratch("recover");
  const fs::path file = scratch / "stub.exe";
  fs::copy_file(TEST_RESERVED_SIGNED, file);
  ASSERT_TRUE(EditReservedInPlace(file.string(), TagEdit{std::string("lang=en")}, SystemFileWriter()));
  const Bytes before = ReadBytes(file);
  // Cut in the middle of the record's write: the undo record is in place.
  ASSERT_TRUE(EditCrashingAt(file, TagEdit{std::string("lang=de&iid=123456")}, 4));
  ASSERT_TRUE(fs::exists(UndoRecordPath(file.string())));

  const CommandResult get = RunCommand(std::string(TEST_STUBKIT) + " tag get " + ShellQuote(file.string()));
  EXPECT_EQ(get.status, 0) << get.output;
  EXPECT_NE(get.output.find("interrupted tag edit was undone"), std::string::npos) << get.output;
  EXPECT_NE(get.output.find("lang=en"), std::string::npos) << get.output;
  EXPECT_EQ(ReadBytes(file), before);
  EXPECT_FALSE(fs::exists(UndoRecordPath(file.string())));
}

TEST(TagInPlace, AnUndoRecordIsNeitherAppliedWhenDamagedNorToAReplacedFile) {
  ScratchDirectory scratch("undo");
  const fs::path file = scratch / "stub.exe";
  fs::copy_file(TEST_RESERVED_SIGNED, file);
  const Bytes original = ReadBytes(file);
  UndoRecord record;
  struct stat status = {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  record.device = status.st_dev;
  record.inode = status.st_ino;
  record.size = original.size();
  record.spans.push_back({100, Bytes(16, 0xEE), Bytes(16, 0xDD)});
  const Bytes encoded = EncodeUndoRecord(record);

  ASSERT_TRUE(DecodeUndoRecord(encoded).has_value());
  for (size_t at : {size_t{0}, size_t{20}, encoded.size() / 2, encoded.size() - 1}) {
    Bytes damaged = encoded;
    damaged[at] ^= 0x01;
    EXPECT_FALSE(DecodeUndoRecord(damaged).has_value()) << "byte " << at << " flipped";
  }
  EXPECT_FALSE(DecodeUndoRecord(Bytes(encoded.begin(), encoded.end() - 1)).has_value()) << "truncated";

  Bytes damaged = encoded;
  damaged[encoded.size() / 2] ^= 0x01;
  ASSERT_TRUE(WriteBytes(UndoRecordPath(file.string()), damaged));
  EXPECT_THROW(RecoverInterruptedEdit(file.string(), SystemFileWriter()), ToolError);
  EXPECT_EQ(ReadBytes(file), original);
  EXPECT_TRUE(fs::exists(UndoRecordPath(file.string()))) << "a damaged record is left for the publisher";

  // The same path but another file since the record was made: a new inode,
  // or the same inode number reused for a file whose bytes at the spans are
  // neither the old nor the new ones.
  for (const bool sameInode : {false, true}) {
    SCOPED_TRACE(sameInode ? "inode number reused" : "another inode");
    UndoRecord other = record;
    if (!sameInode) other.inode += 1;
    ASSERT_TRUE(WriteBytes(UndoRecordPath(file.string()), EncodeUndoRecord(other)));
    EXPECT_FALSE(RecoverInterruptedEdit(file.string(), SystemFileWriter()));
    EXPECT_EQ(ReadBytes(file), original);
    EXPECT_FALSE(fs::exists(UndoRecordPath(file.string())));
  }
}

// The command's two ways for a reserved record (in place, -o) and the
// appended layout's whole-file way: each result verifies and reads back, -o
// leaves its input alone, and a refused text changes nothing.
TEST(TagCommand, SetsInPlaceAndIntoCopiesAndRefusesWithoutWriting) {
  ScratchDirectory scratch("command");
  const std::string stubkit = TEST_STUBKIT;
  const std::string tag = "appguid={8A69D345-D564-463C-AFF1-A69D9E530F96}&lang=en";
  fs::copy_file(TEST_RESERVED_SIGNED, scratch / "in-place.exe");
  fs::copy_file(TEST_PLAIN_SIGNED, scratch / "plain.exe");
  const Bytes reserved = ReadBytes(TEST_RESERVED_SIGNED);

  struct Case {
    const char* name;
    std::string arguments;
    fs::path result;
    bool appended;
  };
  const Case cases[] = {
      {"in place", ShellQuote((scratch / "in-place.exe").string()) + " " + ShellQuote(tag), scratch / "in-place.exe", false},
      {"-o", std::string(TEST_RESERVED_SIGNED) + " " + ShellQuote(tag) + " -o " + ShellQuote((scratch / "copy.exe").string()),
       scratch / "copy.exe", false},
      {"appended", ShellQuote((scratch / "plain.exe").string()) + " " + ShellQuote(tag), scratch / "plain.exe", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult run = RunCommand(stubkit + " tag set " + c.arguments);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("warning") != std::string::npos, c.appended) << run.output;
    EXPECT_EQ(StubTag(c.result), tag);
    std::string why;
    EXPECT_TRUE(SignatureVerifies(c.result, &why)) << why;
    if (!c.appended) {
      EXPECT_EQ(ReadBytes(c.result).size(), reserved.size());
    }
  }
  EXPECT_EQ(ReadBytes(TEST_RESERVED_SIGNED), reserved) << "-o must not touch its input";

  const Bytes tagged = ReadBytes(scratch / "in-place.exe");
  for (const std::string& refused : {std::string("a\"b"), std::string(8193, 'x'), std::string()}) {
    const CommandResult run =
        RunCommand(stubkit + " tag set " + ShellQuote((scratch / "in-place.exe").string()) + " " + ShellQuote(refused));
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(ReadBytes(scratch / "in-place.exe"), tagged);
  }

  const CommandResult clear = RunCommand(stubkit + " tag clear " + ShellQuote((scratch / "in-place.exe").string()));
  EXPECT_EQ(clear.status, 0) << clear.output;
  EXPECT_EQ(ReadBytes(scratch / "in-place.exe"), reserved) << "clearing gives back the signed file";
  for (const fs::directory_entry& entry : fs::directory_iterator(scratch.Path())) {
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path() << " left behind";
  }
}

}  // namespace
