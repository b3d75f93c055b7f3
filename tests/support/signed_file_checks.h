// What the stubkit command tests ask of a file and of a command: the real
// tools' verdict on a signed file, and a shell command's status and output.
#pragma once

#include <filesystem>
#include <string>

#include "test_image.h"

struct CommandResult {
  int status = -1;  // the exit status, or -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs `command` with /bin/sh and collects what it printed.
CommandResult RunCommand(const std::string& command);

// A shell word holding `text` literally.
std::string ShellQuote(const std::string& text);

// True when osslsigncode verifies the file against the test CA with no
// warning (the PE checksum included); `why` receives its output otherwise.
bool SignatureVerifies(const std::filesystem::path& file, std::string* why = nullptr);

// The tag that the stub's reader finds in the file, or "<none>".
std::string StubTag(const std::filesystem::path& file);

Bytes ReadBytes(const std::filesystem::path& file);

// A fresh directory for one test, removed by the destructor.
class ScratchDirectory {
public:
  explicit ScratchDirectory(const std::string& name);
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};
