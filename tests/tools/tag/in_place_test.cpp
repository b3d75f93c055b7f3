// Tagging a signed file with a reserved record by writing only what changes:
// in place, a crash at any write leaves (once the next command has run) the
// old tag or the new one and a valid signature; with -o the input stays as
// it was; a damaged undo record is never applied.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "file_writer.h"
#include "signed_file_checks.h"
#include "tag_in_place.h"
#include "tag_journal.h"
#include "tag_record.h"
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
    EXPECT_EQ(crashes, 9) << "every write of the edit (the undo record: 5, the patch: 3, the removal: 1) once";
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

TEST(TagInPlace, ReadingCommandsReportAnInterruptedEditAndRecoverFinishesIt) {
  ScratchDirectory scratch("recover");
  const fs::path file = scratch / "stub.exe";
  const std::string stubkit = TEST_STUBKIT;
  fs::copy_file(TEST_RESERVED_SIGNED, file);
  ASSERT_TRUE(EditReservedInPlace(file.string(), TagEdit{std::string("lang=en")}, SystemFileWriter()));
  const Bytes before = ReadBytes(file);
  // Cut in the middle of the record's write: the undo record is in place.
  ASSERT_TRUE(EditCrashingAt(file, TagEdit{std::string("lang=de&iid=123456")}, 5));
  ASSERT_TRUE(fs::exists(UndoRecordPath(file.string())));
  const Bytes halfWritten = ReadBytes(file);
  ASSERT_NE(halfWritten, before);

  // get and inspect only read: they name the command that finishes the edit.
  const CommandResult get = RunCommand(stubkit + " tag get " + ShellQuote(file.string()));
  EXPECT_EQ(get.status, 1) << get.output;
  EXPECT_NE(get.output.find("stubkit tag recover"), std::string::npos) << get.output;
  const CommandResult inspect = RunCommand(stubkit + " inspect " + ShellQuote(file.string()));
  EXPECT_EQ(inspect.status, 0) << inspect.output;
  EXPECT_NE(inspect.output.find("warning"), std::string::npos) << inspect.output;
  EXPECT_NE(inspect.output.find("stubkit tag recover"), std::string::npos) << inspect.output;
  EXPECT_EQ(ReadBytes(file), halfWritten);
  EXPECT_TRUE(fs::exists(UndoRecordPath(file.string())));

  const CommandResult recover = RunCommand(stubkit + " tag recover " + ShellQuote(file.string()));
  EXPECT_EQ(recover.status, 0) << recover.output;
  EXPECT_NE(recover.output.find("interrupted tag edit was undone"), std::string::npos) << recover.output;
  EXPECT_EQ(ReadBytes(file), before);
  EXPECT_FALSE(fs::exists(UndoRecordPath(file.string())));
  const CommandResult after = RunCommand(stubkit + " tag get " + ShellQuote(file.string()));
  EXPECT_EQ(after.status, 0) << after.output;
  EXPECT_EQ(after.output, "lang=en\n");
}

// Undo records that someone who can write the file's directory, but not the
// file, could plant: none is applied, followed or read whole, by the reading
// commands or by recovery, and the file stays byte for byte as it was.
TEST(TagInPlace, ForgedUndoRecordsAreRefused) {
  ScratchDirectory scratch("forged");
  const fs::path file = scratch / "stub.exe";
  const std::string stubkit = TEST_STUBKIT;
  fs::copy_file(TEST_RESERVED_SIGNED, file);
  ASSERT_TRUE(EditReservedInPlace(file.string(), TagEdit{std::string("lang=en")}, SystemFileWriter()));
  const Bytes original = ReadBytes(file);
  const TagRecordInfo tag = FindTagRecord(original);
  ASSERT_EQ(tag.kind, RecordKind::Reserved);
  struct stat status = {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);

  // A record that recovery would find cut short and replay, writing the
  // chosen bytes: the file holds each span's "new" bytes except the first
  // byte, which holds its "old" value.
  auto forge = [&](const std::vector<std::pair<uint64_t, Bytes>>& writes) {
    UndoRecord record;
    record.device = status.st_dev;
    record.inode = status.st_ino;
    record.size = original.size();
    for (const auto& [offset, chosen] : writes) {
      UndoRecord::Span span;
      span.offset = offset;
      span.after.assign(original.begin() + static_cast<std::ptrdiff_t>(offset),
                        original.begin() + static_cast<std::ptrdiff_t>(offset + chosen.size()));
      span.bytes = chosen;
      span.bytes[0] = span.after[0];
      span.after[0] ^= 0x01;
      record.spans.push_back(span);
    }
    return EncodeUndoRecord(record);
  };
  const std::string chosenTag = "lang=en&attacker=1";
  Bytes chosenRecord(2 + chosenTag.size(), 0);  // the length field, then the text
  chosenRecord[1] = static_cast<uint8_t>(chosenTag.size());
  std::copy(chosenTag.begin(), chosenTag.end(), chosenRecord.begin() + 2);
  const uint64_t recordField = tag.offset + 12;  // the length field after the magic
  const fs::path elsewhere = scratch / "elsewhere.undo";

  struct Case {
    const char* name;
    std::function<void(const fs::path& record)> plant;
    bool needsRoot;
  };
  const Case cases[] = {
      {"span in the certificate table outside the record",
       [&](const fs::path& record) { WriteBytes(record, forge({{tag.offset - 16, Bytes(8, 0xEE)}})); }, false},
      {"span over code", [&](const fs::path& record) { WriteBytes(record, forge({{0x400, Bytes(32, 0xCC)}})); }, false},
      {"span in the headers",
       [&](const fs::path& record) { WriteBytes(record, forge({{0x80, Bytes(4, 0x00)}})); }, false},
      {"a chosen tag, owned by another user",
       [&](const fs::path& record) {
         WriteBytes(record, forge({{recordField, chosenRecord}}));
         EXPECT_EQ(::chown(record.c_str(), 4242, 4242), 0);
       },
       true},
      {"symbolic link to a valid record",
       [&](const fs::path& record) {
         WriteBytes(elsewhere, forge({{recordField, chosenRecord}}));
         fs::create_symlink(elsewhere, record);
       },
       false},
      {"larger than any record stubkit writes",
       [&](const fs::path& record) {
         // Well formed, with spans inside the record, but 10,000 of them.
         WriteBytes(record, forge(std::vector<std::pair<uint64_t, Bytes>>(10000, {recordField + 2, Bytes{'x', 'x'}})));
       },
       false},
      {"a FIFO", [&](const fs::path& record) { ::mkfifo(record.c_str(), 0600); }, false},
      {"a directory", [&](const fs::path& record) { fs::create_directory(record); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a file away
    const fs::path record = UndoRecordPath(file.string());
    c.plant(record);
    for (const char* command : {"tag get", "inspect", "tag recover", "tag set", "tag clear"}) {
      SCOPED_TRACE(command);
      const bool set = std::string(command) == "tag set";
      const CommandResult run = RunCommand(stubkit + " " + command + " " + ShellQuote(file.string()) +
                                           (set ? " lang=de" : ""));
      const bool reads = std::string(command) == "inspect";
      EXPECT_EQ(run.status, reads ? 0 : 1) << run.output;
      const bool recovers = std::string(command) != "tag get" && !reads;
      const char* said = recovers ? "is not an undo record stubkit can use" : "stubkit tag recover";
      EXPECT_NE(run.output.find(said), std::string::npos) << run.output;
      EXPECT_EQ(ReadBytes(file), original);
      EXPECT_TRUE(fs::symlink_status(record).type() != fs::file_type::not_found) << "the record is left in place";
    }
    fs::remove_all(record);
    fs::remove(elsewhere);
  }
  // An undo record of our own, inside the tag record, is still honoured.
  WriteBytes(UndoRecordPath(file.string()), forge({{recordField, chosenRecord}}));
  EXPECT_TRUE(RecoverInterruptedEdit(file.string(), SystemFileWriter()));
  EXPECT_EQ(StubTag(file), chosenTag);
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
  // Inside the tag record, where a record may write.
  const uint32_t text = FindTagRecord(original).offset + 14;
  record.spans.push_back({text, Bytes(16, 0xEE), Bytes(16, 0xDD)});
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
  try {
    RecoverInterruptedEdit(file.string(), SystemFileWriter());
    ADD_FAILURE() << "a damaged record was accepted";
  } catch (const ToolError& error) {
    // It points at a command that reads without recovering, not at one that
    // would fail on the same record.
    EXPECT_NE(std::string(error.what()).find("stubkit inspect"), std::string::npos) << error.what();
    EXPECT_EQ(std::string(error.what()).find("stubkit tag"), std::string::npos) << error.what();
  }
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

// A writer whose writes of one file fail as on a full disk.
class FullDiskWriter : public FileWriter {
public:
  explicit FullDiskWriter(std::string full) : full_(std::move(full)) {}
  void WriteAt(int descriptor, const uint8_t* data, size_t size, uint64_t offset, const std::string& path) override {
    if (path == full_) throw ToolError("cannot write " + path + ": No space left on device");
    FileWriter::WriteAt(descriptor, data, size, offset, path);
  }

private:
  std::string full_;
};

// Failures of an edit in place and of a copy: each names the file the user
// gave, says what to do, and leaves no temporary file and the file as it was.
TEST(TagInPlace, FailuresNameTheOutputAndLeaveNothingBehind) {
  ScratchDirectory scratch("failures");
  const std::string stubkit = TEST_STUBKIT;
  const fs::path file = scratch / "stub.exe";
  fs::copy_file(TEST_RESERVED_SIGNED, file);
  const Bytes original = ReadBytes(file);
  auto noTemporaryFiles = [&] {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(scratch.Path())) {
      EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path() << " left behind";
    }
  };

  // The disk fills up while the undo record is written.
  FullDiskWriter full(UndoRecordPath(file.string()));
  try {
    EditReservedInPlace(file.string(), TagEdit{std::string("lang=en")}, full);
    ADD_FAILURE() << "the edit went on without its undo record";
  } catch (const ToolError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("No space left"), std::string::npos) << message;
    EXPECT_NE(message.find("-o OUT"), std::string::npos) << message;
    EXPECT_EQ(message.find(".tmp"), std::string::npos) << message;
  }
  EXPECT_EQ(ReadBytes(file), original);
  EXPECT_FALSE(fs::exists(UndoRecordPath(file.string())));
  noTemporaryFiles();

  // Outputs in a directory that does not exist, from a reserved record and
  // from a file whose record is appended.
  for (const char* input : {TEST_RESERVED_SIGNED, TEST_PLAIN_SIGNED}) {
    const std::string output = (scratch / "nodir" / "out.exe").string();
    const CommandResult run =
        RunCommand(stubkit + " tag set " + ShellQuote(input) + " lang=en -o " + ShellQuote(output));
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(output), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("(a new file beside it)"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(".tmp"), std::string::npos) << run.output;
  }

  // In place in a directory that cannot be written (root writes anyway).
  if (::geteuid() != 0) {
    for (const char* input : {TEST_RESERVED_SIGNED, TEST_PLAIN_SIGNED}) {
      const fs::path locked = scratch / "locked";
      fs::create_directory(locked);
      fs::copy_file(input, locked / "stub.exe");
      fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
      const CommandResult run = RunCommand(stubkit + " tag set " + ShellQuote((locked / "stub.exe").string()) + " lang=en");
      fs::permissions(locked, fs::perms::owner_all);
      EXPECT_EQ(run.status, 1) << run.output;
      EXPECT_NE(run.output.find("writable directory"), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("-o OUT"), std::string::npos) << run.output;
      EXPECT_EQ(ReadBytes(locked / "stub.exe"), ReadBytes(input));
      fs::remove_all(locked);
    }
  }
  noTemporaryFiles();
}

// A file whose tag is appended is rewritten as a new file when tagged in
// place: it keeps the old one's owner, and a warning names the hard links
// that still lead to the old file.
TEST(TagInPlace, RewritingInPlaceKeepsTheOwnerAndSaysWhatItCannotKeep) {
  ScratchDirectory scratch("identity");
  const fs::path file = scratch / "plain.exe";
  fs::copy_file(TEST_PLAIN_SIGNED, file);
  fs::create_hard_link(file, scratch / "link.exe");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), 4242, 4343), 0);
  }
  const CommandResult run =
      RunCommand(std::string(TEST_STUBKIT) + " tag set " + ShellQuote(file.string()) + " lang=en");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("1 other hard link(s) still name the old one"), std::string::npos) << run.output;
  EXPECT_EQ(StubTag(file), "lang=en");
  EXPECT_EQ(StubTag(scratch / "link.exe"), "<none>");
  if (root) {
    struct stat status = {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 4242u);
    EXPECT_EQ(status.st_gid, 4343u);
    EXPECT_EQ(run.output.find("could not be kept"), std::string::npos) << run.output;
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
