// stubkit payload: files in, payload resource out.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "check_record.h"
#include "commands.h"
#include "member_name.h"
#include "output_identity.h"
#include "payload_from_files.h"
#include "payload_layout.h"
#include "payload_limits.h"
#include "progress.h"
#include "replace_file.h"
#include "streamed_encoder.h"
#include "tar_writer.h"
#include "tool_error.h"
#include "unknown_option.h"

namespace {

// Printed through printf with the encoder options' help as its one %s argument, so any other
// percent sign in this text would have to be doubled.
const char kUsage[] =
    "usage: stubkit payload -o OUT [options] [NAME=]FILE...\n"
    "       stubkit payload --check-record-of PAYLOAD -o OUT\n"
    "\n"
    "Packs the files, in the order given, into a tar archive and encodes it as the\n"
    "stub's payload resource (BCJ2, then LZMA-alone). OUT is replaced in one step;\n"
    "on any error it is left as it was. Inputs of any size are streamed through\n"
    "temporary files beside OUT (removed at once); on a terminal, progress shows\n"
    "on standard error.\n"
    "\n"
    "Each FILE becomes one member named after the file's last path component, or\n"
    "NAME when given as NAME=FILE (split at the first '='). A name may repeat\n"
    "only with the same content: Windows ignores letter case, so Setup.exe and\n"
    "SETUP.EXE are one file, and a later member with other bytes would replace\n"
    "the earlier one (the setup program too). The stub runs the\n"
    "first member whose name ends in \".exe\" (any case) and is longer than \".exe\".\n"
    "\n"
    "A member name must be a plain Windows file name of printable ASCII, at most\n"
    "100 bytes: no directory part, drive letter or \"..\", none of \" < > : | ? *,\n"
    "no trailing dot or blank, no device name such as CON or NUL, and not\n"
    "ZinUpdateSetup.exe, the name under which the stub copies itself beside the\n"
    "members. A member must be smaller than 2 GiB, and the archive smaller than\n"
    "4 GiB.\n"
    "\n"
    "options:\n"
    "  -o, --output OUT  the payload file to write (required)\n"
    "  -l, --list        print the members, their sizes and the setup program\n"
    "%s"
    "  --check-record-of PAYLOAD\n"
    "                    write to OUT the check record of an existing payload file\n"
    "                    instead: the 16 bytes the stub carries as resource \"B\",\n"
    "                    id 103, next to the payload (\"BCRC\", version 1, the\n"
    "                    payload's length and CRC-32, little-endian); the stub\n"
    "                    refuses a payload that does not match its record\n"
    "  -h, --help        show this text\n"
    "  --                end of options: every later argument is a [NAME=]FILE\n"
    "\n"
    "exit status: 0 written, 1 failed (nothing written), 2 usage error\n";

// 2^31 − 1 is 2147483647. StatInput refuses any size above it, so every member is smaller than 2
// GiB. The archive may reach 4294967295 bytes, the largest uint32_t.
constexpr uint64_t kMaxMemberSize = (uint64_t{1} << 31) - 1;
constexpr uint64_t kMaxArchiveSize = std::numeric_limits<uint32_t>::max();

// Filled by ParseArguments. A non-empty checkRecordOf selects the check-record mode, in which
// specs must stay empty.
struct Options {
  std::string output;
  std::string checkRecordOf;
  bool list = false;
  EncoderSettings encoder{false, DefaultEncoderThreads()};
  std::vector<std::string> specs;
};

// One command-line member: the spec as given, name and path from ResolveSpec, and size from
// StatInput.
struct InputFile {
  std::string spec;
  std::string name;
  std::string path;
  uint64_t size = 0;
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "stubkit payload: %s\nTry 'stubkit payload --help'.\n", message.c_str());
  return 2;
}

// Returns -1 when the arguments parsed, else the exit code to return now.
int ParseArguments(int argc, char** argv, Options& options) {
  // After "--", every argument is taken as a member spec, including ones that start with '-'.
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An empty argument and a lone "-" are specs, not options.
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      options.specs.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "-h" || arg == "--help") {
      std::printf(kUsage, kEncoderOptionsHelp);
      return 0;
    } else if (arg == "-l" || arg == "--list") {
      options.list = true;
    } else if (arg == "-o" || arg == "--output") {
      if (i + 1 >= argc) return UsageError("option " + arg + " needs a file name");
      options.output = argv[++i];
    } else if (arg.compare(0, 9, "--output=") == 0) {
      options.output = arg.substr(9);
    } else if (arg == "--fast") {
      options.encoder.fast = true;
    } else if (arg == "--threads" || arg.compare(0, 10, "--threads=") == 0) {
      std::string count;
      // Only "--threads=..." is longer than the 9 bytes of "--threads", so the count follows the
      // '='. "--threads=" alone yields an empty count, which ParseThreadCount refuses.
      if (arg.size() > 9) {
        count = arg.substr(10);
      } else if (i + 1 < argc) {
        count = argv[++i];
      } else {
        return UsageError("option --threads needs a number");
      }
      if (!ParseThreadCount(count, options.encoder.threads))
        return UsageError("--threads takes a number from 1 to 9999, not '" + count + "'");
    } else if (arg == "--check-record-of") {
      if (i + 1 >= argc) return UsageError("option " + arg + " needs a payload file");
      options.checkRecordOf = argv[++i];
    } else {
      return UsageError(UnknownOptionMessage(arg));
    }
  }
  // Checked after the loop, so -o may come anywhere, and a later -o replaces an earlier one.
  if (options.output.empty()) return UsageError("no output file given (-o OUT)");
  if (!options.checkRecordOf.empty()) {
    if (!options.specs.empty()) return UsageError("--check-record-of takes no member files");
    return -1;
  }
  if (options.specs.empty()) return UsageError("no input files given");
  return -1;
}

std::string BaseName(const std::string& path) {
  // Splits at '/' only. A backslash stays in the name, where MemberNameProblem refuses it as a
  // directory separator.
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Fills name and path from the spec and checks the name. Throws ToolError
// when the spec names no file or an unusable member name.
void ResolveSpec(InputFile& input) {
  // Only the first '=' splits: "Setup.exe=build/a=b.bin" gives name "Setup.exe" and path
  // "build/a=b.bin". Without '=', "dist/tool.exe" gives the name "tool.exe". "=x.bin" gives an
  // empty name, which is refused below.
  const size_t equals = input.spec.find('=');
  input.path = SpecFilePath(input.spec);
  if (equals != std::string::npos) {
    input.name = input.spec.substr(0, equals);
    if (input.path.empty()) throw ToolError("'" + input.spec + "' names no file after '='");
  } else {
    input.name = BaseName(input.path);
  }
  const std::string problem = MemberNameProblem(input.name);
  if (!problem.empty())
    throw ToolError("member name '" + input.name + "' (from '" + input.spec + "') " + problem +
                    ".\nGive the member a plain file name with NAME=FILE.");
}

void StatInput(InputFile& input) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file is accepted, named after the link's
  // own last component.
  if (::stat(input.path.c_str(), &st) != 0)
    throw ToolError("cannot read input file '" + input.path + "': " + std::strerror(errno));
  // Directories, devices and pipes are refused here, before any content is read.
  if (!S_ISREG(st.st_mode)) throw ToolError("input '" + input.path + "' is not a regular file");
  input.size = static_cast<uint64_t>(st.st_size);
  if (input.size > kMaxMemberSize)
    throw ToolError("input file '" + input.path + "' is " + std::to_string(input.size) +
                    " bytes; the stub handles members smaller than 2 GiB (2147483648 bytes)");
}

// True when the two files hold the same bytes (read in pieces; an unreadable
// file counts as different, and is reported when the archive is written).
bool SameContent(const InputFile& a, const InputFile& b) {
  // Different sizes settle it without opening either file.
  if (a.size != b.size) return false;
  std::ifstream first(a.path, std::ios::binary), second(b.path, std::ios::binary);
  if (!first || !second) return false;
  std::vector<char> one(1 << 20), other(1 << 20);
  // Both files are read in step, 1 MiB at a time; a short read of either ends the comparison as
  // different.
  for (uint64_t left = a.size; left != 0;) {
    const std::streamsize want = static_cast<std::streamsize>(left < one.size() ? left : one.size());
    first.read(one.data(), want);
    second.read(other.data(), want);
    if (first.gcount() != want || second.gcount() != want) return false;
    if (std::memcmp(one.data(), other.data(), static_cast<size_t>(want)) != 0) return false;
    left -= static_cast<uint64_t>(want);
  }
  return true;
}

// Windows writes members whose names differ only in letter case to one
// file, the later over the earlier: as the setup program the stub would start
// another file than the one it chose. Repeats of the same bytes are harmless
// (real payloads repeat members); other content is refused.
void RefuseMembersSharingAFile(const std::vector<InputFile>& inputs) {
  // Every pair is compared, so a name repeated three times is checked against both earlier copies.
  // Only pairs whose names fold to the same key have their content read.
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (size_t j = i + 1; j < inputs.size(); ++j) {
      if (SameFileName(inputs[i].name, inputs[j].name) && !SameContent(inputs[i], inputs[j])) {
        throw ToolError("members '" + inputs[i].name + "' (from '" + inputs[i].spec + "') and '" + inputs[j].name +
                        "' (from '" + inputs[j].spec +
                        "') are one file on Windows, which ignores letter case, but their content differs: the "
                        "later would overwrite the earlier.\nGive them different names, or repeat a member only "
                        "with the same file.");
      }
    }
  }
}

void WriteCheckRecordOf(const Options& options) {
  CheckOutput(options.output, {options.checkRecordOf});
  std::ifstream in(options.checkRecordOf, std::ios::binary);
  if (!in) throw ToolError("cannot read payload file '" + options.checkRecordOf + "': " + std::strerror(errno));
  Crc32 crc;
  uint64_t length = 0;
  std::vector<char> chunk(1 << 20);
  // The loop ends when a read comes up short. gcount still holds the bytes of that last partial
  // chunk, so they are counted in the CRC and the length.
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const size_t got = static_cast<size_t>(in.gcount());
    crc.Update(reinterpret_cast<const uint8_t*>(chunk.data()), got);
    length += got;
  }
  // bad() separates a read error from the end of file that ends the loop normally.
  if (in.bad()) throw ToolError("cannot read payload file '" + options.checkRecordOf + "': " + std::strerror(errno));
  if (length > std::numeric_limits<uint32_t>::max())
    throw ToolError("payload file '" + options.checkRecordOf + "' is " + std::to_string(length) +
                    " bytes; a resource holds less than 4 GiB");
  // The record is built in memory and replaces OUT in one step, as the payload does.
  std::vector<uint8_t> record(kCheckRecordSize);
  WriteCheckRecord(static_cast<uint32_t>(length), crc.Value(), record.data());
  ReplaceFileInOneStep(options.output, record, FileMode(options.output));
}

// The directory part of `path` (with its slash), or "." for a bare name.
std::string DirectoryOf(const std::string& path) {
  // For example, "out/payload.bin" gives "out/", and "payload.bin" gives ".".
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

void BuildPayload(const Options& options) {
  std::vector<std::string> inputs;
  // CheckOutput gets each spec's file part, without any NAME= prefix.
  for (const std::string& spec : options.specs) inputs.push_back(SpecFilePath(spec));
  CheckOutput(options.output, inputs);
  BuiltPayload built;
  // Spilled streams go beside the output, on the disk that must hold it anyway.
  ReplaceFileFromWriter(options.output, FileMode(options.output), [&](int descriptor, const std::string& path) {
    built = BuildPayloadFromFiles(
        options.specs, "payload", [&](const uint8_t* data, size_t size) { WriteAll(descriptor, data, size, path); },
        DirectoryOf(options.output), options.encoder);
  });
  // The warning and the listing come only after ReplaceFileFromWriter has returned, so they
  // describe a payload already written.
  const std::string warning = RunnableSizeWarning(built.payloadSize);
  if (!warning.empty()) std::fprintf(stderr, "stubkit payload: warning: %s\n", warning.c_str());
  if (options.list) PrintPayloadListing(built, options.output);
}

}  // namespace

// Same split as ResolveSpec: the text after the first '=', or the whole spec when there is none.
std::string SpecFilePath(const std::string& spec) {
  const size_t equals = spec.find('=');
  return equals == std::string::npos ? spec : spec.substr(equals + 1);
}

const char kEncoderOptionsHelp[] =
    "  --fast            compress quickly, at some cost in size (for test builds);\n"
    "                    the stub needs the same memory either way\n"
    "  --threads N       compress on N threads: 2 (the default when this process\n"
    "                    may use two processors) runs the match finder beside the\n"
    "                    encoder; more do not help, and count as 2. The payload's\n"
    "                    bytes are the same for any N; --fast uses one thread\n";

// Allowing at most four digits keeps the value within 1 to 9999 and keeps stoul from overflowing.
// Leading zeros pass ("0002" is 2), but an all-zero count is refused.
bool ParseThreadCount(const std::string& text, unsigned& threads) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned value = static_cast<unsigned>(std::stoul(text));
  if (value == 0) return false;
  threads = value;
  return true;
}

void PrintPayloadListing(const BuiltPayload& built, const std::string& output) {
  // Counts the names whose Windows file key has not appeared earlier. For example, Setup.exe,
  // a.dll and SETUP.EXE make 3 members and 2 distinct names.
  size_t distinct = 0;
  for (size_t i = 0; i < built.members.size(); ++i) {
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) seen = SameFileName(built.members[i].name, built.members[j].name);
    if (!seen) ++distinct;
  }
  std::printf("%4s  %12s  %s\n", "#", "bytes", "member");
  for (size_t i = 0; i < built.members.size(); ++i) {
    std::printf("%4zu  %12llu  %s%s\n", i + 1, static_cast<unsigned long long>(built.members[i].size),
                built.members[i].name.c_str(), i == built.setupIndex ? "  (setup program)" : "");
  }
  std::printf("%zu members, %zu distinct names; archive %llu bytes; payload %llu bytes written to %s\n",
              built.members.size(), distinct, static_cast<unsigned long long>(built.archiveSize),
              static_cast<unsigned long long>(built.payloadSize), output.c_str());
}

BuiltPayload BuildPayloadFromFiles(const std::vector<std::string>& specs, const std::string& command,
                                   const std::function<void(const uint8_t* data, size_t size)>& out,
                                   const std::string& temporaryDirectory, const EncoderSettings& settings) {
  // Each spec is resolved and stat'ed in order, so the first bad name or file stops the build
  // before later inputs are looked at.
  std::vector<InputFile> inputs(specs.size());
  std::vector<uint64_t> sizes;
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputs[i].spec = specs[i];
    ResolveSpec(inputs[i]);
    StatInput(inputs[i]);
    sizes.push_back(inputs[i].size);
  }

  // setupIndex equal to inputs.size() means no member has qualified yet. The loop stops at the
  // first name IsSetupProgramName accepts, which is the member the stub runs.
  size_t setupIndex = inputs.size();
  for (size_t i = 0; i < inputs.size() && setupIndex == inputs.size(); ++i)
    if (IsSetupProgramName(inputs[i].name)) setupIndex = i;
  if (setupIndex == inputs.size())
    throw ToolError(
        "no member can be the setup program: the stub runs the first member whose name ends in \".exe\" and is "
        "longer than \".exe\".\nAdd one, or name one with NAME=FILE (for example Setup.exe=installer.bin).");

  // The size comes from the stat'ed sizes alone, so an archive that is too large is refused before
  // any file content is read.
  const uint64_t archiveSize = TarArchiveSize(sizes);
  if (archiveSize > kMaxArchiveSize)
    throw ToolError("the archive would be " + std::to_string(archiveSize) +
                    " bytes; the stub reads archives smaller than 4 GiB. Leave out some files.");
  // Runs after the name and size checks, so file contents are compared only once a build has
  // passed them.
  RefuseMembersSharingAFile(inputs);

  std::vector<TarFileMember> members;
  for (const InputFile& input : inputs) members.push_back({input.name, input.path, input.size});
  Progress progress("stubkit " + command);
  // The encoder is given the archive's total size before any byte arrives, and its spilled streams
  // go to temporaryDirectory.
  StreamedPayloadEncoder encoder(archiveSize, temporaryDirectory, &progress, settings);
  // The tar bytes go to the encoder chunk by chunk; only Finish hands encoded bytes to `out`.
  StreamTarArchive(members, [&](const uint8_t* data, size_t size) { encoder.Write(data, size); });
  const EncodedPayload encoded = encoder.Finish(out);

  BuiltPayload built;
  // The listing uses the input names and sizes; the archive size, payload size and CRC are the
  // ones the encoder reports.
  for (const InputFile& input : inputs) built.members.push_back({input.name, input.size});
  built.setupIndex = setupIndex;
  built.archiveSize = encoded.archiveSize;
  built.payloadSize = encoded.payloadSize;
  built.crc = encoded.crc;
  return built;
}

int RunPayloadCommand(int argc, char** argv) {
  Options options;
  const int parsed = ParseArguments(argc, argv, options);
  // ParseArguments returns 0 after --help and 2 on a usage error; -1 means carry on.
  if (parsed >= 0) return parsed;
  try {
    if (options.checkRecordOf.empty()) {
      BuildPayload(options);
    } else {
      WriteCheckRecordOf(options);
    }
    return 0;
  } catch (const ToolError& error) {
    std::fprintf(stderr, "stubkit payload: %s\n", error.what());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "stubkit payload: out of memory; nothing was written\n");
  }
  return 1;
}
