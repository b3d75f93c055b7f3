// What the server reads of a served file: a snapshot taken with pread, checked
// against the file's version, equal in its plans to the tag tool's reading of
// the whole file, and read once per version.
#include "stub_snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "byte_order.h"
#include "descriptor.h"
#include "signed_file_checks.h"
#include "tag_record.h"

namespace {

void Write(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Rewrites `path` in place (same inode) and gives it the modification time
// `seconds`: file times tick coarsely, and two quick writes may share one.
void Rewrite(const std::filesystem::path& path, const Bytes& bytes, time_t seconds) {
  Write(path, bytes);
  const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct stat Status(int descriptor) {
  struct stat status = {};
  EXPECT_EQ(::fstat(descriptor, &status), 0);
  return status;
}

// The fixture with its stored checksum never filled in.
Bytes WithoutChecksum() {
  Bytes file = ReadBytes(TEST_RESERVED_SIGNED);
  WriteLe32(&file[ReadPeLayout(file).checksumOffset], 0);
  return file;
}

TEST(ServeSnapshot, SumsAFileReadInPiecesAsTheWholeFile) {
  ScratchDirectory scratch("serve-sum");
  const Bytes fixture = ReadBytes(TEST_RESERVED_SIGNED);
  const uint32_t field = ReadPeLayout(fixture).checksumOffset;
  Bytes odd = fixture;
  odd.push_back(0xA5);
  struct Case {
    const char* name;
    const Bytes& file;
    size_t pieceSize;
  };
  // Pieces that end inside the CheckSum field, at its edges, and odd sizes.
  const Case cases[] = {
      {"one piece", fixture, 1 << 20}, {"pieces of 2", fixture, 2},       {"pieces of 6", fixture, 6},
      {"pieces of 4096", fixture, 4096}, {"odd size, pieces of 2", odd, 2}, {"odd size, pieces of 4096", odd, 4096},
  };
  for (const Case& c : cases) {
    Write(scratch / "file", c.file);
    Descriptor file(::open((scratch / "file").c_str(), O_RDONLY));
    EXPECT_EQ(SumPeChecksum(file.Get(), c.file.size(), field, c.pieceSize), ComputePeChecksum(c.file, field)) << c.name;
  }
  Write(scratch / "file", fixture);
  Descriptor file(::open((scratch / "file").c_str(), O_RDONLY));
  EXPECT_THROW(SumPeChecksum(file.Get(), fixture.size() + 10, field), FileChanged) << "a file shorter than its size";
}

TEST(ServeSnapshot, PlansAsTheTagToolDoesOnTheWholeFile) {
  ScratchDirectory scratch("serve-plan");
  const Bytes stored = ReadBytes(TEST_RESERVED_SIGNED);
  const Bytes unsummed = WithoutChecksum();
  for (const Bytes* original : {&stored, &unsummed}) {
    Write(scratch / "App.exe", *original);
    Descriptor file(::open((scratch / "App.exe").c_str(), O_RDONLY));
    const StubSnapshot snapshot(file.Get(), VersionOf(Status(file.Get())), ChecksumNeed::Sum);
    for (const std::string& tag : {std::string("lang=en"), std::string(300, 'x')}) {
      Bytes tagged = *original;
      ApplyPatch(tagged, snapshot.Plan(tag));
      Bytes expected = *original;
      ASSERT_EQ(SetTag(expected, tag), RecordKind::Reserved);
      EXPECT_EQ(tagged, expected) << "the changed bytes and the checksum, even when it was never filled in";
    }
    EXPECT_THROW(snapshot.Plan(std::string(snapshot.Room() + 1, 'x')), ToolError);
    EXPECT_NE(snapshot.ETag("lang=en"), snapshot.ETag("lang=de"));
  }
  // Without the sum, a file that needs it cannot be planned for (its room is
  // still known).
  Descriptor file(::open((scratch / "App.exe").c_str(), O_RDONLY));
  const StubSnapshot skipped(file.Get(), VersionOf(Status(file.Get())), ChecksumNeed::Skip);
  EXPECT_GT(skipped.Room(), 0u);
  EXPECT_THROW(skipped.Plan("lang=en"), ToolError);
}

TEST(ServeSnapshot, RefusesCutFilesAndFilesThatChangeWhileRead) {
  ScratchDirectory scratch("serve-cut");
  const Bytes fixture = ReadBytes(TEST_RESERVED_SIGNED);
  const PeLayout layout = ReadPeLayout(fixture);
  struct Case {
    const char* name;
    size_t size;
  };
  const Case cases[] = {
      {"empty", 0},
      {"inside the DOS header", 40},
      {"inside the NT headers", layout.ntOffset + 100},
      {"before the table", layout.tableOffset - 10},
      {"in the middle of the table", layout.tableOffset + layout.tableSize / 2},
      {"one byte short", fixture.size() - 1},
  };
  for (const Case& c : cases) {
    Write(scratch / "App.exe", Bytes(fixture.begin(), fixture.begin() + static_cast<std::ptrdiff_t>(c.size)));
    Descriptor file(::open((scratch / "App.exe").c_str(), O_RDONLY));
    EXPECT_THROW(StubSnapshot(file.Get(), VersionOf(Status(file.Get())), ChecksumNeed::Sum), ToolError) << c.name;
  }
  // Cut after its status was taken: the reads come short or the version differs.
  for (const Case& c : cases) {
    Write(scratch / "App.exe", fixture);
    Descriptor file(::open((scratch / "App.exe").c_str(), O_RDONLY));
    const FileVersion before = VersionOf(Status(file.Get()));
    ASSERT_EQ(::truncate((scratch / "App.exe").c_str(), static_cast<off_t>(c.size)), 0);
    EXPECT_THROW(StubSnapshot(file.Get(), before, ChecksumNeed::Sum), FileChanged) << c.name;
  }
}

TEST(ServeSnapshot, TheCacheReadsEachVersionOnce) {
  ScratchDirectory scratch("serve-cache");
  const auto path = scratch / "App.exe";
  Write(path, WithoutChecksum());
  StubCache cache(2);
  auto get = [&] {
    Descriptor file(::open(path.c_str(), O_RDONLY));
    return cache.Get(file.Get(), Status(file.Get()));
  };
  const auto first = get();
  EXPECT_EQ(get(), first) << "the same version: read once";

  // Rewritten in place with another record but the same size: a new version.
  Bytes tagged = ReadBytes(path);
  ASSERT_EQ(SetTag(tagged, "lang=fr"), RecordKind::Reserved);
  Rewrite(path, tagged, 1700000000);
  const auto second = get();
  EXPECT_NE(second, first);
  Bytes planned = tagged;
  ApplyPatch(planned, second->Plan("lang=en"));
  Bytes expected = tagged;
  SetTag(expected, "lang=en");
  EXPECT_EQ(planned, expected) << "planned from the new bytes";

  // A file that is not a stub is refused each time; the stub's version is
  // still there.
  Write(scratch / "notes.txt", Bytes{'n', 'o'});
  Descriptor notes(::open((scratch / "notes.txt").c_str(), O_RDONLY));
  EXPECT_THROW(cache.Get(notes.Get(), Status(notes.Get())), ToolError);
  EXPECT_THROW(cache.Get(notes.Get(), Status(notes.Get())), ToolError);
  EXPECT_EQ(get(), second);
  Rewrite(path, tagged, 1700000001);
  EXPECT_NE(get(), second) << "only the modification time changed";
}

}  // namespace
