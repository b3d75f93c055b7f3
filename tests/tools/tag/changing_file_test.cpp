// The commands that read a file while another process changes it: one that
// truncates and restores it, one that tags it in place. Each run ends with a
// result or an error, never with a signal, and a copy written with -o is the
// whole file with its new tag.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "file_writer.h"
#include "signed_file_checks.h"
#include "tag_in_place.h"

namespace fs = std::filesystem;

namespace {

// Runs `change` over and over in a child process for as long as this lives.
class Meddler {
public:
  explicit Meddler(const std::function<void()>& change) : child_(::fork()) {
    if (child_ == 0) {
      // Bounded even if the test dies without ending it.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < end) change();
      ::_exit(0);
    }
  }
  ~Meddler() {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
  Meddler(const Meddler&) = delete;
  Meddler& operator=(const Meddler&) = delete;

private:
  pid_t child_;
};

// Runs the reading commands and `tag set -o` on `file` until `runs` rounds or
// ten seconds have passed; every -o output that succeeds must equal `tagged`.
void RunReadersAgainst(const fs::path& file, const fs::path& output, const Bytes& tagged, int runs) {
  const std::string stubkit = TEST_STUBKIT;
  const std::string quoted = ShellQuote(file.string());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int copies = 0;
  for (int round = 0; round < runs && std::chrono::steady_clock::now() < end; ++round) {
    for (const std::string& command : {"inspect " + quoted, "tag get " + quoted,
                                       "tag set " + quoted + " lang=de -o " + ShellQuote(output.string())}) {
      const CommandResult run = RunCommand(stubkit + " " + command);
      ASSERT_TRUE(run.status == 0 || run.status == 1) << command << " ended with " << run.status << ": " << run.output;
      if (command.find(" -o ") != std::string::npos && run.status == 0) {
        ++copies;
        ASSERT_EQ(ReadBytes(output), tagged) << "round " << round << ": a copy that is not the tagged file";
      }
    }
  }
  ::testing::Test::RecordProperty("copies", copies);
}

class ChangingFile : public ::testing::Test {
protected:
  void SetUp() override {
    fs::copy_file(TEST_RESERVED_SIGNED, file_);
    ASSERT_TRUE(EditReservedInPlace(file_.string(), TagEdit{std::string("lang=en")}, SystemFileWriter()));
    original_ = ReadBytes(file_);
    const CommandResult run = RunCommand(std::string(TEST_STUBKIT) + " tag set " + ShellQuote(file_.string()) +
                                         " lang=de -o " + ShellQuote(expected_.string()));
    ASSERT_EQ(run.status, 0) << run.output;
    tagged_ = ReadBytes(expected_);
    std::string why;
    ASSERT_TRUE(SignatureVerifies(expected_, &why)) << why;
  }

  ScratchDirectory scratch_{"changing"};
  fs::path file_ = scratch_ / "stub.exe";
  fs::path expected_ = scratch_ / "expected.exe";
  fs::path output_ = scratch_ / "out.exe";
  Bytes original_;
  Bytes tagged_;
};

TEST_F(ChangingFile, TruncatedAndRestoredUnderTheReaders) {
  const Meddler meddler([&] {
    const int file = ::open(file_.c_str(), O_WRONLY | O_CLOEXEC);
    if (file < 0) return;
    // Cut before the certificate table, then whole again.
    if (::ftruncate(file, 4096) == 0) ::usleep(300);
    if (::pwrite(file, original_.data(), original_.size(), 0) == static_cast<ssize_t>(original_.size())) ::usleep(300);
    ::close(file);
  });
  RunReadersAgainst(file_, output_, tagged_, 40);
}

TEST_F(ChangingFile, TaggedInPlaceUnderTheReaders) {
  int turn = 0;
  const Meddler meddler([&] {
    const std::string tag = (++turn % 2 == 0) ? "lang=en" : "lang=fr&iid={2D8C18E9-8D3A-4EFC-6D61-AE1A2DE9A1E9}";
    try {
      EditReservedInPlace(file_.string(), TagEdit{tag}, SystemFileWriter());
    } catch (...) {
    }
  });
  RunReadersAgainst(file_, output_, tagged_, 40);
}

}  // namespace
