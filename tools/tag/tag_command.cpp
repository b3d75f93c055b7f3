// stubkit tag: reserve room for a tag, write it, read it, clear it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "certificate_insert.h"
#include "commands.h"
#include "output_identity.h"
#include "pe_file_snapshot.h"
#include "reserved_certificate.h"
#include "tag/read_tag.h"
#include "tag_batch.h"
#include "tag_copy.h"
#include "tag_file.h"
#include "tag_in_place.h"
#include "tag_journal.h"
#include "tag_record.h"
#include "tool_error.h"
#include "unknown_option.h"

namespace {

// Printed to standard error with status 2 when no command is given, to standard output with status
// 0 for 'stubkit tag --help', and after the message for an unknown command.
const char kUsage[] =
    "usage: stubkit tag <command> [options]\n"
    "\n"
    "The tag is a short text that the stub passes to its setup program. It lives in\n"
    "the signed file's certificate table, which the Authenticode signature does not\n"
    "cover, so a signed stub can be tagged per copy without signing it again.\n"
    "\n"
    "commands:\n"
    "  reserve   make the certificate that reserves room for a tag inside the\n"
    "            signature, or insert one into an already signed file\n"
    "  set       write the tag of a signed file, or of many copies of it\n"
    "  get       print the tag of a file\n"
    "  clear     remove the tag of a signed file\n"
    "  recover   finish a tag edit that was cut short (a crash, a power cut)\n"
    "\n"
    "Run 'stubkit tag <command> --help' for each command's options.\n"
    "\n"
    "exit status: 0 done, 1 failed (nothing written), 2 usage error\n";

// Only reserve parses --into and --size, since kSubcommands sets allowInto for it alone.
const char kReserveUsage[] =
    "usage: stubkit tag reserve -o DUMMY.pem [--size BYTES]\n"
    "       stubkit tag reserve --into SIGNED.exe [-o OUT] [--size BYTES]\n"
    "\n"
    "Makes a throwaway self-signed certificate (CN \"Dummy certificate\") whose\n"
    "extension holds an empty tag record with room for a tag.\n"
    "\n"
    "With -o alone, writes that certificate as PEM. Pass it to the signing step:\n"
    "  osslsigncode sign -certs cert.pem -key key.pem -h sha256 -ac DUMMY.pem \\\n"
    "      -in stub.exe -out stub-signed.exe\n"
    "The certificate then travels in the signature's certificate set, and\n"
    "'stubkit tag set' writes the tag into it in place.\n"
    "\n"
    "With --into, inserts the certificate into the certificate set of a file that\n"
    "is already signed (for signing services that cannot add certificates) and\n"
    "fixes the lengths and the PE checksum; the signature stays valid. The file is\n"
    "replaced unless -o names another output.\n"
    "\n"
    "options:\n"
    "  -o, --output FILE   where to write (the PEM, or the signed file)\n"
    "  --into SIGNED.exe   the signed file to insert the certificate into\n"
    "  --size BYTES        size of the reserved value: 14 bytes of record header\n"
    "                      plus the room for text (default 8206, from 15 to 60000)\n"
    "  -h, --help          show this text\n";

// The only command whose parse accepts --batch, --out-dir and --non-ascii; kSubcommands gives
// allowBatch to set alone.
const char kSetUsage[] =
    "usage: stubkit tag set FILE TEXT [-o OUT] [--non-ascii]\n"
    "       stubkit tag set FILE --batch TAGS.tsv --out-dir DIR [--non-ascii]\n"
    "\n"
    "Writes TEXT as the tag of the signed FILE (changed in place unless -o names\n"
    "another output), updates the PE checksum and reads the tag back with the\n"
    "stub's own reader.\n"
    "\n"
    "When the signature holds a reserved record (see 'stubkit tag reserve'), only\n"
    "the record's changed bytes and the checksum are written, so tagging takes\n"
    "the same short time for any file size; this is the recommended way. In place,\n"
    "the old bytes are first saved in FILE.stubkit-undo; if the edit is cut short\n"
    "(a crash, a power cut), the next 'stubkit tag set', 'clear' or 'recover' on\n"
    "FILE puts them back.\n"
    "With -o, FILE is copied (a clone where the file system can) and the copy is\n"
    "patched, flushed and renamed over OUT.\n"
    "Without a reserved record the record is appended after the signature and the\n"
    "table grows to cover it; the signature stays valid, but Windows' optional\n"
    "certificate padding check treats such data as tampering, so a warning is\n"
    "printed.\n"
    "\n"
    "TEXT is 1 to 32,469 bytes (and at most the reserved room), with no double\n"
    "quote and no NUL; trailing backslashes count twice. The stub passes it to the\n"
    "setup program in double quotes, and a longer tag would make a command line\n"
    "longer than Windows can start.\n"
    "TEXT is printable ASCII unless --non-ascii is given: the stub reads the tag\n"
    "in the ANSI code page of the machine it runs on, so other bytes reach the\n"
    "setup program as other characters on each machine (UTF-8 'u with umlaut'\n"
    "becomes two characters under code page 1252). Percent-encode them\n"
    "(brand=Z%C3%BCrich), or give --non-ascii when you know your users' code page.\n"
    "Put -- before FILE when TEXT begins with '-'. OUT must not be FILE itself\n"
    "(leave out -o to change FILE in place), nor anything but a regular file.\n"
    "\n"
    "With --batch, writes one tagged copy of FILE into DIR per line of TAGS.tsv:\n"
    "the output's file name, a tab, the tag text (empty lines are skipped). Refused\n"
    "names: '.', '..', names with a slash, a control character or a byte-order\n"
    "mark, a leading '-', blanks at either end, names of undo records or temporary\n"
    "files, names too long for the temporary name written first (244 bytes at\n"
    "most), and the name of FILE, of TAGS.tsv or of anything in DIR that is not a\n"
    "regular file. Each line is written or fails on its own: a bad line is reported\n"
    "with its line number and the other outputs are still written; the exit status\n"
    "is then 1.\n"
    "Progress is shown when standard error is a terminal.\n"
    "\n"
    "options:\n"
    "  -o, --output OUT      write the tagged file here instead of changing FILE\n"
    "  --batch TAGS.tsv      the list of outputs and their tags\n"
    "  --out-dir DIR         where the batch's outputs go (an existing directory)\n"
    "  --non-ascii           let tag texts hold bytes outside printable ASCII\n"
    "  -h, --help            show this text\n";

// Get rejects -o itself; any other option is refused by Parse as unknown.
const char kGetUsage[] =
    "usage: stubkit tag get FILE\n"
    "\n"
    "Prints the tag that the stub would read from FILE, followed by a newline.\n"
    "Exits with 1, saying why, when there is none, and when an in-place edit of\n"
    "FILE was cut short (see 'stubkit tag recover'); FILE is never written.\n"
    "\n"
    "options:\n"
    "  -h, --help  show this text\n";

const char kRecoverUsage[] =
    "usage: stubkit tag recover FILE...\n"
    "\n"
    "Finishes an in-place tag edit of each FILE that was cut short, from the undo\n"
    "record FILE.stubkit-undo that it left: the old bytes are put back (or the new\n"
    "ones kept when they were all written) and the record is removed. 'stubkit tag\n"
    "set' and 'clear' do this first by themselves; 'get' and 'stubkit inspect' only\n"
    "report such a record. A record that is a symbolic link or not a regular file,\n"
    "larger than any stubkit writes, owned by neither the file's owner nor you, or\n"
    "that would change anything but the tag record and the PE checksum is refused\n"
    "and the file left as it is.\n"
    "\n"
    "options:\n"
    "  -h, --help  show this text\n";

const char kClearUsage[] =
    "usage: stubkit tag clear FILE [-o OUT]\n"
    "\n"
    "Removes the tag of the signed FILE (replaced unless -o names another output):\n"
    "a reserved record is emptied and its text zeroed; a record appended after the\n"
    "signature is removed and the table's sizes are restored. A file without a\n"
    "tag record is left as it is.\n"
    "\n"
    "options:\n"
    "  -o, --output OUT  write the result here instead of replacing FILE\n"
    "  -h, --help        show this text\n";

// Thrown only for bad command lines; RunTagCommand turns it into exit status 2 with a --help hint,
// whereas ToolError gives status 1.
class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The arguments after the command's name: options with values, flags and
// positional operands.
struct Arguments {
  // Set by -o, --output or --output=FILE. Empty means the input is changed in place, and commands
  // that take no -o check that it is empty.
  std::string output;
  std::string into;
  // Kept as text so ParseSize can tell an absent --size (empty, the default) from a bad one.
  std::string size;
  std::string batch;
  std::string outDir;
  bool nonAscii = false;
  bool help = false;
  // Every argument that is empty, is a lone '-', does not start with '-', or follows '--', in
  // command-line order.
  std::vector<std::string> operands;
};

// Starts at index 1 because RunTagCommand passes argv shifted so that argv[0] is the command name.
// A repeated option keeps its last value. -h does not stop the loop, so an unknown option after it
// is still a usage error. --into and --size, and the batch flags, are recognised only when their
// flag allows them; otherwise they reach the unknown-option error.
Arguments Parse(int argc, char** argv, bool allowInto, bool allowBatch) {
  Arguments arguments;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the value whatever it looks like, so '-o -x' makes '-x' the
    // output. At the end of argv it is a usage error.
    auto value = [&](const char* option) {
      if (i + 1 >= argc) throw UsageError(std::string(option) + " needs a value");
      return std::string(argv[++i]);
    };
    // After '--' every argument is an operand, which lets a tag TEXT begin with '-'.
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      arguments.operands.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "-h" || arg == "--help") {
      arguments.help = true;
    } else if (arg == "-o" || arg == "--output") {
      // Both spellings report a missing value as '-o'.
      arguments.output = value("-o");
    } else if (arg.compare(0, 9, "--output=") == 0) {
      arguments.output = arg.substr(9);
    } else if (allowInto && arg == "--into") {
      arguments.into = value("--into");
    } else if (allowBatch && arg == "--batch") {
      arguments.batch = value("--batch");
    } else if (allowBatch && arg == "--out-dir") {
      arguments.outDir = value("--out-dir");
    } else if (allowBatch && arg == "--non-ascii") {
      arguments.nonAscii = true;
    } else if (allowInto && arg == "--size") {
      arguments.size = value("--size");
    } else {
      throw UsageError(UnknownOptionMessage(arg));
    }
  }
  return arguments;
}

// An absent --size yields kDefaultReservedSize. Otherwise the whole text must be a decimal number
// within [kMinReservedSize, kMaxReservedSize]. For example, '8206' gives 8206, while '8206k' fails
// because end stops at 'k'.
uint32_t ParseSize(const std::string& text) {
  if (text.empty()) return kDefaultReservedSize;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  // The leading '-' test is needed because strtoul accepts a minus sign and negates the result, so
  // '-1' would come back as ULONG_MAX rather than as an error.
  if (errno != 0 || end == text.c_str() || *end != '\0' || text[0] == '-' || value < kMinReservedSize ||
      value > kMaxReservedSize) {
    throw UsageError("--size must be a number from " + std::to_string(kMinReservedSize) + " to " +
                     std::to_string(kMaxReservedSize));
  }
  return static_cast<uint32_t>(value);
}

// Reads the tag of the file at `path` with the stub's own reader.
std::string ReadBack(const std::string& path, bool& found) {
  TagText tag(ReadTagFromFile(path.c_str()));
  found = tag != nullptr;
  return found ? std::string(tag.get()) : std::string();
}

// Prefixes errors about one file with its name.
std::string About(const std::string& path, const std::string& message) { return path + ": " + message; }

// Writes the whole edited file `bytes` to `target` in one step, with the
// permissions of `input`. An edit in place (`target` is `input`) makes a new
// file, as its size changes: it gets the old file's owner and group where
// this process may give them, and a warning says what could not be kept (the
// other names of a file with several hard links keep the old file).
void ReplaceEditedFile(const std::string& input, const std::string& target, const std::vector<uint8_t>& bytes,
                       const WrittenFileCheck& check) {
  struct stat old = {};
  // inPlace is false when stat fails, which turns off owner restoring and both warnings below; the
  // edit is still written.
  const bool inPlace = target == input && ::stat(input.c_str(), &old) == 0;
  // When the old owner or group differs from this process's effective ids, the new file would not
  // carry them, so they are set back with lchown.
  const bool otherOwner = inPlace && (old.st_uid != ::geteuid() || old.st_gid != ::getegid());
  bool ownerKept = true;
  try {
    // check runs first, so a written file that fails it throws before lchown is tried; ownerKept
    // turns false only when lchown itself fails.
    ReplaceFileInOneStep(target, bytes, FileMode(input), [&](const std::string& written) {
      check(written);
      if (otherOwner) ownerKept = ::lchown(written.c_str(), old.st_uid, old.st_gid) == 0;
    });
  } catch (const ToolError& error) {
    const size_t slash = input.rfind('/');
    // The directory of input keeps its trailing slash: '/srv/a.exe' gives '/srv/', and a bare
    // 'a.exe' gives '.'.
    const std::string directory = slash == std::string::npos ? "." : input.substr(0, slash + 1);
    // The error is extended with the -o hint only for an in-place edit whose directory is not
    // writable; any other failure is rethrown unchanged.
    if (inPlace && ::access(directory.c_str(), W_OK) != 0) {
      throw ToolError(std::string(error.what()) + ". Changing " + input +
                      " in place needs a writable directory beside it; with -o OUT, a changed copy is written "
                      "instead");
    }
    throw;
  }
  // st_nlink counts every name of the file, so a file with three links warns of two others still
  // naming the old contents.
  if (inPlace && old.st_nlink > 1) {
    std::fprintf(stderr,
                 "stubkit tag: warning: %s was rewritten as a new file: its %lu other hard link(s) still name the "
                 "old one\n",
                 input.c_str(), static_cast<unsigned long>(old.st_nlink - 1));
  }
  if (!ownerKept) {
    std::fprintf(stderr,
                 "stubkit tag: warning: %s was rewritten as a new file, which belongs to you: its owner and group "
                 "(%lu:%lu) could not be kept\n",
                 input.c_str(), static_cast<unsigned long>(old.st_uid), static_cast<unsigned long>(old.st_gid));
  }
}

// Every command that writes first finishes an edit of its files that was cut
// short (reading ones only report it).
void FinishInterruptedEdits(const std::string& input, const std::string& target) {
  // Input is recovered before target, and target only when it is a different path. Both happen
  // before the caller reads the file, so the edit starts from settled bytes.
  if (RecoverInterruptedEdit(input, SystemFileWriter())) {
    std::fprintf(stderr, "stubkit tag: %s: an interrupted tag edit was undone\n", input.c_str());
  }
  if (target != input && RecoverInterruptedEdit(target, SystemFileWriter())) {
    std::fprintf(stderr, "stubkit tag: %s: an interrupted tag edit was undone\n", target.c_str());
  }
}

// Writes `edit` into a reserved record without rewriting the file: in place
// under an undo record, or into a patched copy at `target`. False when the
// input has no reserved record.
bool EditReserved(const std::string& input, const std::string& target, const TagEdit& edit) {
  // In place, EditReservedInPlace does the whole job, including its own recovery, undo record and
  // read-back.
  if (target == input) return EditReservedInPlace(input, edit, SystemFileWriter());
  // Shared: an in-place edit of the input finishes before the copy begins.
  const PeFileSnapshot source(input, EditLock::Shared);
  std::optional<ReservedTagPatch> patch;
  try {
    // Plan errors carry no file name, so it is added here. A nullopt plan means there is no
    // reserved record, and the caller rewrites the whole file instead.
    patch = PlanEdit(source.View(), edit);
  } catch (const ToolError& error) {
    throw ToolError(About(input, error.what()));
  }
  if (!patch) return false;
  // The copy takes the source's mode bits, setuid, setgid and sticky included (mask 07777), rather
  // than those of an existing target.
  StagedFile output(target, source.Status().st_mode & 07777);
  WritePatchedCopy(source.Get(), source.View().size(), *patch, output, SystemFileWriter());
  // Runs after copying and patching but before syncing and committing. If it throws, StagedFile's
  // destructor unlinks the temporary file before Commit renames it, so target is not replaced.
  source.CheckUnchanged();
  SystemFileWriter().Sync(output.Get(), target);
  // Reads the temporary file back but names target in errors, the name the user gave.
  CheckReadsBack(output.Path(), edit, target);
  // The rename is the last step, so target gets the whole tagged copy in one operation.
  output.Commit(SystemFileWriter());
  return true;
}

// Only set parses --non-ascii; without it, tag text is held to printable ASCII.
TagCharset Charset(const Arguments& arguments) {
  return arguments.nonAscii ? TagCharset::AnyByte : TagCharset::PrintableAscii;
}

// Batch mode of set. It checks that FILE is the only operand, that --out-dir is given and that -o
// is not, then hands the work to RunBatch, which reports through the progress and failure
// callbacks. Returns 0 only when no line failed.
int SetBatch(const Arguments& arguments) {
  if (arguments.operands.size() != 1) throw UsageError("with --batch, give FILE only (the tags come from the list)");
  if (arguments.outDir.empty()) throw UsageError("--batch needs --out-dir DIR");
  if (!arguments.output.empty()) throw UsageError("--batch writes into --out-dir; -o does not apply");
  const std::string& input = arguments.operands[0];
  // Progress is drawn only when standard error is a terminal; failure lines are printed either
  // way.
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  bool progressShown = false;
  const BatchResult result = RunBatch(
      input, arguments.batch, arguments.outDir, SystemFileWriter(),
      [&](size_t done, size_t total) {
        if (!terminal) return;
        // '\r' redraws the counter on the same line, so '3/10 outputs' is overwritten by '4/10
        // outputs'.
        std::fprintf(stderr, "\rstubkit tag set: %zu/%zu outputs", done, total);
        progressShown = true;
      },
      [&](size_t line, const std::string& reason) {
        // A progress line has no newline yet; ending it first keeps the failure report on a line
        // of its own.
        if (progressShown) std::fputc('\n', stderr);
        progressShown = false;
        std::fprintf(stderr, "stubkit tag set: %s:%zu: %s\n", arguments.batch.c_str(), line, reason.c_str());
      },
      Charset(arguments));
  if (progressShown) std::fputc('\n', stderr);
  if (result.failed == 0) return 0;
  // For example, 10 lines with 3 failed and 7 written give the second message, and 3 of 3 failed
  // gives the first. Both cases return 1.
  if (result.written == 0) {
    std::fprintf(stderr, "stubkit tag set: %zu of %zu line(s) of %s failed; no output was written\n", result.failed,
                 result.lines, arguments.batch.c_str());
  } else {
    std::fprintf(stderr, "stubkit tag set: %zu of %zu line(s) of %s failed; the other %zu output(s) were written\n",
                 result.failed, result.lines, arguments.batch.c_str(), result.written);
  }
  return 1;
}

int Reserve(const Arguments& arguments) {
  // Parsed first, so a bad --size is reported even when an unexpected operand follows.
  const uint32_t size = ParseSize(arguments.size);
  if (!arguments.operands.empty()) throw UsageError("unexpected argument '" + arguments.operands[0] + "'");
  // Without --into, only the PEM certificate is written to -o, and no PE file is read.
  if (arguments.into.empty()) {
    if (arguments.output.empty()) throw UsageError("give -o DUMMY.pem, or --into SIGNED.exe");
    CheckOutput(arguments.output, {});
    const std::string pem = CertificatePem(MakeReservedCertificate(size));
    ReplaceFileInOneStep(arguments.output, std::vector<uint8_t>(pem.begin(), pem.end()), FileMode(arguments.output));
    return 0;
  }
  const std::string& input = arguments.into;
  // --into without -o replaces the signed file itself; a given -o is checked by CheckOutput
  // against the input.
  const std::string target = arguments.output.empty() ? input : arguments.output;
  if (!arguments.output.empty()) CheckOutput(target, {input});
  FinishInterruptedEdits(input, target);
  std::vector<uint8_t> file = ReadWholeFile(input);
  try {
    InsertCertificate(file, MakeReservedCertificate(size));
  } catch (const ToolError& error) {
    throw ToolError(About(input, error.what()));
  }
  // The written file must show no tag, and FindTagRecord must find a reserved record: the inserted
  // record is present and empty.
  ReplaceEditedFile(input, target, file, [&](const std::string& written) {
    bool found = false;
    ReadBack(written, found);
    const TagRecordInfo record = FindTagRecord(ReadWholeFile(written));
    if (found || record.kind != RecordKind::Reserved) {
      throw ToolError(About(input, "the inserted record does not read back as an empty reserved record"));
    }
  });
  return 0;
}

int Set(const Arguments& arguments) {
  // --batch switches to SetBatch before any other check, so the batch-only rules live there.
  if (!arguments.batch.empty()) return SetBatch(arguments);
  if (!arguments.outDir.empty()) throw UsageError("--out-dir goes with --batch");
  if (arguments.operands.size() != 2) throw UsageError("give FILE and TEXT");
  const std::string& input = arguments.operands[0];
  const std::string& text = arguments.operands[1];
  const std::string target = arguments.output.empty() ? input : arguments.output;
  // TEXT is validated before any file is touched, including the recovery of interrupted edits.
  CheckTagText(text, Charset(arguments));
  if (!arguments.output.empty()) CheckOutput(target, {input});
  FinishInterruptedEdits(input, target);
  // The reserved-record path; false means there is no reserved record, and the whole file is
  // rewritten through SetTag.
  if (EditReserved(input, target, TagEdit{text})) return 0;
  std::vector<uint8_t> file = ReadWholeFile(input);
  RecordKind kind;
  try {
    // SetTag reports which kind of record it wrote; Appended triggers the warning below.
    kind = SetTag(file, text);
  } catch (const ToolError& error) {
    throw ToolError(About(input, error.what()));
  }
  ReplaceEditedFile(input, target, file, [&](const std::string& written) {
    bool found = false;
    const std::string back = ReadBack(written, found);
    // On the whole-file path, the written file must give back exactly TEXT through the stub's
    // reader, otherwise a ToolError ends the command with status 1.
    if (!found || back != text) throw ToolError(About(input, "the tag does not read back after writing it"));
  });
  if (kind == RecordKind::Appended) {
    std::fprintf(stderr,
                 "stubkit tag set: warning: %s has no reserved tag record, so the tag was appended after the "
                 "signature. The signature stays valid, but Windows' optional certificate padding check treats "
                 "appended data as tampering; sign with the certificate from 'stubkit tag reserve' to tag in "
                 "place.\n",
                 input.c_str());
  }
  return 0;
}

int Get(const Arguments& arguments) {
  if (!arguments.output.empty()) throw UsageError("get takes no -o");
  if (arguments.operands.size() != 1) throw UsageError("give one FILE");
  const std::string& path = arguments.operands[0];
  // Reading never writes: an interrupted edit is reported, not finished. The
  // shared lock lets an edit in progress finish first.
  const LockedFile file(path, EditLock::Shared);
  // A pending undo record makes get fail with that notice, since the file's bytes may be half
  // edited.
  const std::string pending = PendingEditNotice(path);
  if (!pending.empty()) throw ToolError(pending);
  bool found = false;
  const std::string tag = ReadBack(path, found);
  // The file is read whole only when there is no tag, to explain why.
  const std::string why = found ? std::string() : ExplainMissingTag(ReadWholeFile(path));
  // Called after both reads, so any change it detects covers the whole time the file was read.
  file.CheckUnchanged();
  if (found) {
    std::printf("%s\n", tag.c_str());
    return 0;
  }
  std::fprintf(stderr, "stubkit tag get: %s: no tag: %s\n", path.c_str(), why.c_str());
  return 1;
}

// Handles the operands in order and throws at the first that does not exist, so later operands are
// not processed. Returns 0 when every file was handled.
int Recover(const Arguments& arguments) {
  if (!arguments.output.empty()) throw UsageError("recover takes no -o");
  if (arguments.operands.empty()) throw UsageError("give one FILE or more");
  for (const std::string& path : arguments.operands) {
    if (::access(path.c_str(), F_OK) != 0) throw ToolError("cannot open " + path + ": " + std::strerror(errno));
    // Taken before recovery, which removes the record. It separates 'record removed, nothing
    // restored' from 'no record at all'.
    const bool pending = !PendingEditNotice(path).empty();
    if (RecoverInterruptedEdit(path, SystemFileWriter())) {
      std::printf("%s: an interrupted tag edit was undone\n", path.c_str());
    } else if (pending) {
      std::printf("%s: nothing to undo (the edit had finished, or the record was of an earlier file); "
                  "its undo record was removed\n",
                  path.c_str());
    } else {
      std::printf("%s: no interrupted tag edit\n", path.c_str());
    }
  }
  return 0;
}

int Clear(const Arguments& arguments) {
  if (arguments.operands.size() != 1) throw UsageError("give one FILE");
  const std::string& input = arguments.operands[0];
  const std::string target = arguments.output.empty() ? input : arguments.output;
  if (!arguments.output.empty()) CheckOutput(target, {input});
  FinishInterruptedEdits(input, target);
  // TagEdit{} has no text, which PlanEdit turns into a clear of the reserved record.
  if (EditReserved(input, target, TagEdit{})) return 0;
  std::vector<uint8_t> file = ReadWholeFile(input);
  RecordKind kind;
  try {
    kind = ClearTag(file);
  } catch (const ToolError& error) {
    throw ToolError(About(input, error.what()));
  }
  // With no record, an in-place clear writes nothing and exits 0. With -o, the unchanged bytes are
  // still written to OUT and checked.
  if (kind == RecordKind::None) {
    std::fprintf(stderr, "stubkit tag clear: %s carries no tag record; nothing to clear\n", input.c_str());
    if (target == input) return 0;
  }
  ReplaceEditedFile(input, target, file, [&](const std::string& written) {
    bool found = false;
    ReadBack(written, found);
    if (found) throw ToolError(About(input, "a tag still reads back after clearing it"));
  });
  return 0;
}

// One row per command: its name, help text, which of the optional option groups Parse may accept,
// and its handler.
struct Subcommand {
  const char* name;
  const char* usage;
  bool allowInto;
  bool allowBatch;
  int (*run)(const Arguments&);
};

// Looked up by exact name in RunTagCommand.
const Subcommand kSubcommands[] = {
    {"reserve", kReserveUsage, true, false, Reserve},
    {"set", kSetUsage, false, true, Set},
    {"get", kGetUsage, false, false, Get},
    {"clear", kClearUsage, false, false, Clear},
    {"recover", kRecoverUsage, false, false, Recover},
};

}  // namespace

int RunTagCommand(int argc, char** argv) {
  // No command prints the overview to standard error with status 2; -h or --help prints it to
  // standard output with status 0.
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  for (const Subcommand& command : kSubcommands) {
    if (std::strcmp(argv[1], command.name) != 0) continue;
    const std::string prefix = std::string("stubkit tag ") + command.name;
    try {
      // The command's help is shown only once every argument has parsed, so a usage error takes
      // precedence over -h.
      const Arguments arguments = Parse(argc - 1, argv + 1, command.allowInto, command.allowBatch);
      if (arguments.help) {
        std::fputs(command.usage, stdout);
        return 0;
      }
      return command.run(arguments);
    } catch (const UsageError& error) {
      std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", prefix.c_str(), error.what(), prefix.c_str());
      return 2;
    } catch (const ToolError& error) {
      std::fprintf(stderr, "%s: %s\n", prefix.c_str(), error.what());
      return 1;
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "%s: out of memory\n", prefix.c_str());
      return 1;
    }
  }
  // Reached only when argv[1] matched no row of kSubcommands.
  std::fprintf(stderr, "stubkit tag: unknown command '%s'\n\n%s", argv[1], kUsage);
  return 2;
}
