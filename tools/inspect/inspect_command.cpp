// stubkit inspect: what a PE file is and what it carries, for debugging a
// release.
#include <cstdio>
#include <new>
#include <string>

#include "commands.h"
#include "file_inspection.h"
#include "inspection_report.h"
#include "tool_error.h"
#include "unknown_option.h"

namespace {

// Help text printed to stdout by -h or --help; it lists the JSON keys that FormatInspectionJson
// writes, so a key added there belongs in this list too.
const char kUsage[] =
    "usage: stubkit inspect FILE [--json]\n"
    "\n"
    "Reports what FILE (any PE file) is and carries: machine and subsystem;\n"
    "whether it is one of our stubs and its resources; the payload (sizes, the\n"
    "members in order, the setup program the stub will run, how the stub decodes\n"
    "it and the peak memory that needs), read with the stub's own decoder and\n"
    "archive rules, so a damaged payload is reported as damaged; the Authenticode\n"
    "signature (signer, digest algorithm, and whether the file's digest still\n"
    "matches the signed one); the room reserved for the tag and the tag as the\n"
    "stub reads it.\n"
    "\n"
    "options:\n"
    "  --json      print one JSON object instead of text (keys below)\n"
    "  -h, --help  show this text\n"
    "\n"
    "JSON keys (every key is always present; null where there is nothing):\n"
    "  file, size               the path given, the file's size in bytes\n"
    "  machine                  \"i386\", \"amd64\", \"arm\", \"arm64\" or \"0x....\"\n"
    "  format                   \"pe32\" or \"pe32+\"\n"
    "  subsystem                \"windows-gui\", \"windows-console\", ... or the number\n"
    "  our_stub                 true for a stub of ours (marker resource and version)\n"
    "  version                  object: the version resource's strings\n"
    "  resources                array of {type, name, language, size}; type and\n"
    "                           name are numbers, or strings for named ones\n"
    "  resources_error          why the resource directory could not be read\n"
    "  payload                  null without resource \"B\" 102, else:\n"
    "    compressed_size, declared_size, archive_size (bytes)\n"
    "    lzma                   {lc, lp, pb, dictionary_size}\n"
    "    decode_path            \"in_memory\", or \"streamed\" (through a scratch\n"
    "                           file, for a declared size above 128 MiB)\n"
    "    memory                 {lzma_stage, bcj2_stage, peak}: heap bytes the\n"
    "                           stub's decoding holds at once on that path\n"
    "    members                array of {name, size}, in archive order\n"
    "    setup_program          the member the stub runs\n"
    "    setup_problem          why it runs none\n"
    "    damaged, damage        true and the reason when the stub would fail on it\n"
    "  payload_check            null without a check record (\"B\" 103), else\n"
    "                           {well_formed, length, crc, payload_crc, matches}\n"
    "  signature                {present, subject, digest_algorithm, signed_digest,\n"
    "                           file_digest (hex), digest_matches, error}\n"
    "  tag                      {record: \"none\", \"reserved\" or \"appended\",\n"
    "                           room (bytes), text, reason (why there is no text)}\n"
    "Text taken from the file is written as UTF-8 when it is valid UTF-8, otherwise\n"
    "each byte as the character of the same number (Latin-1).\n"
    "\n"
    "exit status: 0 the file was read (even when its payload or signature is\n"
    "damaged: the output says so), 1 it could not be read or is not a PE file,\n"
    "2 usage error\n";

// Writes the message and a hint to stderr and returns 2, the usage-error exit status, so callers
// can return its result directly.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "stubkit inspect: %s\nTry 'stubkit inspect --help'.\n", message.c_str());
  return 2;
}

}  // namespace

// Parses the arguments from argv[1] on, accepting exactly one FILE, then inspects the file,
// formats the report and prints it; returns 0, 1 or 2 as the help text describes.
int RunInspectCommand(int argc, char** argv) {
  std::string path;
  bool json = false;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An argument counts as FILE once "--" has been seen, or when it is empty, does not start with
    // '-', or is exactly "-"; for example "stubkit inspect -- -x.exe" takes "-x.exe" as FILE, and
    // a second FILE in any position is a usage error.
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      if (!path.empty()) return UsageError("give one FILE");
      path = arg;
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "-h" || arg == "--help") {
      // Help is handled when it is reached, so "inspect a b --help" fails on "b" before the help
      // is seen, while "inspect --help a b" prints the help and exits 0.
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--json") {
      json = true;
    } else {
      // Any other argument starting with '-' is rejected, and the message text comes from
      // UnknownOptionMessage.
      return UsageError(UnknownOptionMessage(arg));
    }
  }
  // Reached when no FILE was given, for example when the only argument is "--json".
  if (path.empty()) return UsageError("give one FILE");
  try {
    const FileInspection inspection = InspectFile(path);
    // A pending edit is reported on stderr as a warning only; the report is still printed and the
    // exit status is unaffected.
    if (!inspection.pendingEdit.empty()) {
      std::fprintf(stderr, "stubkit inspect: warning: %s\n", inspection.pendingEdit.c_str());
    }
    // The whole report is built as a string before anything is written, so a ToolError or
    // bad_alloc raised while formatting leaves stdout empty.
    const std::string report = json ? FormatInspectionJson(inspection) : FormatInspectionText(inspection);
    std::fputs(report.c_str(), stdout);
    // A failed flush, such as stdout going to a full disk, turns into status 1 so that truncated
    // output is not reported as success.
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const ToolError& error) {
    std::fprintf(stderr, "stubkit inspect: %s\n", error.what());
    return 1;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "stubkit inspect: %s: out of memory\n", path.c_str());
    return 1;
  }
}
