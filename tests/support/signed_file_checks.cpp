/*
 * Runs shell commands and collects their status and combined output, and builds on that to ask
 * osslsigncode whether a signed file verifies against the test CA. It also reads the stub tag and
 * raw bytes of a file, and manages per-test scratch directories under the system temporary
 * directory. ShellQuote exists so that paths can be pasted into RunCommand's command line as
 * single words.
 */
#include "signed_file_checks.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "tag/read_tag.h"

namespace fs = std::filesystem;

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  // Appending 2>&1 makes the shell send standard error into the same pipe, so output holds both
  // streams. When popen fails, the result keeps status -1 and empty output.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, got);
  const int status = ::pclose(pipe);
  // A command ended by a signal has no exit status, so it is reported as -1, the same as a failed
  // popen.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Each quote closes the quoted word, adds an escaped quote and reopens it, so it's becomes
      // 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

bool SignatureVerifies(const fs::path& file, std::string* why) {
  const CommandResult result =
      RunCommand("osslsigncode verify -CAfile " + ShellQuote(TEST_CA_CERT) + " -in " + ShellQuote(file.string()));
  // A zero status is not enough on its own: any MISMATCH line fails the check, and "arning"
  // matches both "Warning" and "warning".
  const bool ok = result.status == 0 && result.output.find("Signature verification: ok") != std::string::npos &&
                  result.output.find("MISMATCH") == std::string::npos &&
                  result.output.find("arning") == std::string::npos;
  if (!ok && why != nullptr) *why = result.output;
  return ok;
}

std::string StubTag(const fs::path& file) {
  std::unique_ptr<char, decltype(&std::free)> tag(ReadTagFromFile(file.c_str()), &std::free);
  return tag ? std::string(tag.get()) : std::string("<none>");
}

Bytes ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ScratchDirectory::ScratchDirectory(const std::string& name)
    : path_(fs::temp_directory_path() / ("stubkit-" + name + "-" + std::to_string(::getpid()))) {
  fs::remove_all(path_);
  fs::create_directories(path_);
}

ScratchDirectory::~ScratchDirectory() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}
