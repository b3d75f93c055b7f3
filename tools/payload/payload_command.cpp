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

#include "commands.h"
#include "member_name.h"
#include "payload_encoder.h"
#include "payload_from_files.h"
#include "replace_file.h"
#include "tar_writer.h"
#include "tool_error.h"

namespace {

const char kUsage[] =
    "usage: stubkit payload -o OUT [options] [NAME=]FILE...\n"
    "\n"
    "Packs the files, in the order given, into a tar archive and encodes it as the\n"
    "stub's payload resource (BCJ2, then LZMA-alone). OUT is replaced in one step;\n"
    "on any error it is left as it was.\n"
    "\n"
    "Each FILE becomes one member named after the file's last path component, or\n"
    "NAME when given as NAME=FILE (split at the first '='). Names may repeat; the\n"
    "stub then writes the later member over the earlier one. The stub runs the\n"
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
    "  -h, --help        show this text\n"
    "  --                end of options: every later argument is a [NAME=]FILE\n"
    "\n"
    "exit status: 0 written, 1 failed (nothing written), 2 usage error\n";

constexpr uint64_t kMaxMemberSize = (uint64_t{1} << 31) - 1;
constexpr uint64_t kMaxArchiveSize = std::numeric_limits<uint32_t>::max();

struct Options {
  std::string output;
  bool list = false;
  std::vector<std::string> specs;
};

struct InputFile {
  std::string spec;
  std::string name;
  std::string path;
  uint64_t size = 0;
  std::vector<uint8_t> data;
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "stubkit payload: %s\nTry 'stubkit payload --help'.\n", message.c_str());
  return 2;
}

// Returns -1 when the arguments parsed, else the exit code to return now.
int ParseArguments(int argc, char** argv, Options& options) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      options.specs.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "-l" || arg == "--list") {
      options.list = true;
    } else if (arg == "-o" || arg == "--output") {
      if (i + 1 >= argc) return UsageError("option " + arg + " needs a file name");
      options.output = argv[++i];
    } else if (arg.compare(0, 9, "--output=") == 0) {
      options.output = arg.substr(9);
    } else {
      return UsageError("unknown option '" + arg + "'");
    }
  }
  if (options.output.empty()) return UsageError("no output file given (-o OUT)");
  if (options.specs.empty()) return UsageError("no input files given");
  return -1;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Fills name and path from the spec and checks the name. Throws ToolError
// when the spec names no file or an unusable member name.
void ResolveSpec(InputFile& input) {
  const size_t equals = input.spec.find('=');
  if (equals != std::string::npos) {
    input.name = input.spec.substr(0, equals);
    input.path = input.spec.substr(equals + 1);
    if (input.path.empty()) throw ToolError("'" + input.spec + "' names no file after '='");
  } else {
    input.path = input.spec;
    input.name = BaseName(input.path);
  }
  const std::string problem = MemberNameProblem(input.name);
  if (!problem.empty())
    throw ToolError("member name '" + input.name + "' (from '" + input.spec + "') " + problem +
                    ".\nGive the member a plain file name with NAME=FILE.");
}

void StatInput(InputFile& input) {
  struct stat st;
  if (::stat(input.path.c_str(), &st) != 0)
    throw ToolError("cannot read input file '" + input.path + "': " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw ToolError("input '" + input.path + "' is not a regular file");
  input.size = static_cast<uint64_t>(st.st_size);
  if (input.size > kMaxMemberSize)
    throw ToolError("input file '" + input.path + "' is " + std::to_string(input.size) +
                    " bytes; the stub handles members smaller than 2 GiB (2147483648 bytes)");
}

void ReadInput(InputFile& input) {
  std::ifstream in(input.path, std::ios::binary);
  if (!in) throw ToolError("cannot read input file '" + input.path + "': " + std::strerror(errno));
  input.data.resize(static_cast<size_t>(input.size));
  in.read(reinterpret_cast<char*>(input.data.data()), static_cast<std::streamsize>(input.data.size()));
  if (static_cast<uint64_t>(in.gcount()) != input.size || in.peek() != std::char_traits<char>::eof())
    throw ToolError("cannot read input file '" + input.path + "': it changed size while being read");
}

void WarnAboutReplacedMembers(const std::vector<InputFile>& inputs, const std::string& command) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (size_t j = i + 1; j < inputs.size(); ++j) {
      if (SameFileName(inputs[i].name, inputs[j].name) && inputs[i].data != inputs[j].data) {
        std::fprintf(stderr,
                     "stubkit %s: warning: member '%s' (from '%s') has other content than the earlier '%s'; "
                     "the stub keeps the later one\n",
                     command.c_str(), inputs[j].name.c_str(), inputs[j].spec.c_str(), inputs[i].name.c_str());
        break;
      }
    }
  }
}

void BuildPayload(const Options& options) {
  const BuiltPayload built = BuildPayloadFromFiles(options.specs, "payload");
  ReplaceFileInOneStep(options.output, built.bytes, FileMode(options.output));
  if (options.list) PrintPayloadListing(built, options.output);
}

}  // namespace

void PrintPayloadListing(const BuiltPayload& built, const std::string& output) {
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
  std::printf("%zu members, %zu distinct names; archive %zu bytes; payload %zu bytes written to %s\n",
              built.members.size(), distinct, built.archiveSize, built.bytes.size(), output.c_str());
}

BuiltPayload BuildPayloadFromFiles(const std::vector<std::string>& specs, const std::string& command) {
  std::vector<InputFile> inputs(specs.size());
  std::vector<uint64_t> sizes;
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputs[i].spec = specs[i];
    ResolveSpec(inputs[i]);
    StatInput(inputs[i]);
    sizes.push_back(inputs[i].size);
  }

  size_t setupIndex = inputs.size();
  for (size_t i = 0; i < inputs.size() && setupIndex == inputs.size(); ++i)
    if (IsSetupProgramName(inputs[i].name)) setupIndex = i;
  if (setupIndex == inputs.size())
    throw ToolError(
        "no member can be the setup program: the stub runs the first member whose name ends in \".exe\" and is "
        "longer than \".exe\".\nAdd one, or name one with NAME=FILE (for example Setup.exe=installer.bin).");

  const uint64_t archiveSize = TarArchiveSize(sizes);
  if (archiveSize > kMaxArchiveSize)
    throw ToolError("the archive would be " + std::to_string(archiveSize) +
                    " bytes; the stub reads archives smaller than 4 GiB. Leave out some files.");

  for (InputFile& input : inputs) ReadInput(input);
  WarnAboutReplacedMembers(inputs, command);

  std::vector<TarMember> members;
  for (const InputFile& input : inputs) members.push_back({input.name, input.data.data(), input.data.size()});
  const std::vector<uint8_t> archive = WriteTarArchive(members);
  BuiltPayload built;
  built.bytes = EncodePayload(archive.data(), archive.size());
  for (const InputFile& input : inputs) built.members.push_back({input.name, input.size});
  built.setupIndex = setupIndex;
  built.archiveSize = archive.size();
  return built;
}

int RunPayloadCommand(int argc, char** argv) {
  Options options;
  const int parsed = ParseArguments(argc, argv, options);
  if (parsed >= 0) return parsed;
  try {
    BuildPayload(options);
    return 0;
  } catch (const ToolError& error) {
    std::fprintf(stderr, "stubkit payload: %s\n", error.what());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "stubkit payload: out of memory; nothing was written\n");
  }
  return 1;
}
