// stubkit build: a stub and a payload in, an installer out.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "check_record.h"
#include "commands.h"
#include "dependency_file.h"
#include "icon_file.h"
#include "installer_description.h"
#include "installer_resources.h"
#include "output_identity.h"
#include "installer_file.h"
#include "payload_check.h"
#include "payload_from_files.h"
#include "payload_layout.h"
#include "payload_limits.h"
#include "pe_file.h"
#include "pe_layout.h"
#include "pe_resources.h"
#include "release_stub.h"
#include "replace_file.h"
#include "resource_rewrite.h"
#include "tool_error.h"
#include "unknown_option.h"

namespace {

// The help text, in two parts around the encoder's options, which
// 'stubkit payload' shares. Printed as it stands: the message keys' inserts
// (%1, %%) are text here, not formats.
const char kUsage[] =
    "usage: stubkit build -o OUT [options] [NAME=]FILE...\n"
    "       stubkit build -o OUT [options] --payload PAYLOAD\n"
    "       stubkit build --config installer.toml [options]\n"
    "\n"
    "Writes an installer: the stub with a payload of your files in it, ready to\n"
    "sign and tag. With files, packs them into the payload exactly as\n"
    "'stubkit payload' does (same rules; see 'stubkit payload --help'); with\n"
    "--payload, takes a payload made earlier. Either way the payload is first\n"
    "decoded and read the way the stub will read it.\n"
    "\n"
    "The payload becomes the stub's resource of type \"B\", id 102, language\n"
    "neutral; every other resource keeps its type, name, language and bytes, and\n"
    "no code or data moves. OUT is replaced in one step; on any error it is left\n"
    "as it was. The payload waits in a temporary file beside OUT (removed at\n"
    "once), so memory stays bounded whatever its size.\n"
    "\n"
    "options:\n"
    "  -o, --output OUT   the installer to write (required)\n"
    "  --payload PAYLOAD  a payload file from 'stubkit payload' instead of files\n"
    "  --stub STUB        the stub to build on (default: the release stub that\n"
    "                     this stubkit carries); it must not be signed yet\n"
    "  --icon FILE.ico    replace the stub's icon with the images of FILE.ico\n"
    "  --replace          replace a payload that the stub already carries\n"
    "  -l, --list         print the members, their sizes and the setup program\n";
// Printed after kUsage and kEncoderOptionsHelp. Its exit statuses match the code: Failure returns
// 1, UsageError returns 2, and Build returns 0.
const char kUsageAfterEncoderOptions[] =
    "  --config FILE      read the installer's description from FILE (TOML, keys\n"
    "                     below); options given as well win over the file\n"
    "  --file-version V   the version block's file version, four numbers 0-65535\n"
    "                     (2.4.1.0); the block then replaces the stub's\n"
    "  --product-version V  its product version (default: the file version)\n"
    "  --version-language LANG  a language of the version block (repeat for\n"
    "                     more; de-DE, fr, 0x0407; default en-US)\n"
    "  --version-string [LANG:]KEY=VALUE  a version string, for every language\n"
    "                     or for LANG only\n"
    "  --execution-level L  the manifest's asInvoker (the stub's), highestAvailable\n"
    "                     or requireAdministrator. The stub stages its files under\n"
    "                     Program Files only when it runs elevated, otherwise in\n"
    "                     the user's temporary directory\n"
    "  --dpi-aware D      unaware, system, per-monitor (the stub's) or\n"
    "                     per-monitor-v2\n"
    "  --supported-os LIST  the Windows versions the manifest declares, comma\n"
    "                     separated from vista, 7, 8, 8.1, 10 (the stub's: 7,8,8.1,10)\n"
    "  --manifest FILE    a whole manifest instead: well-formed XML, one assembly\n"
    "                     root, at most one execution level\n"
    "  --message [LANG:]KEY=TEXT  a message text (keys below), in English or LANG\n"
    "  --depfile FILE     after writing OUT, write a make-style list of the files\n"
    "                     it was built from to FILE (for build systems)\n"
    "  -h, --help         show this text\n"
    "  --                 end of options: every later argument is a [NAME=]FILE\n"
    "\n"
    "description file keys:\n"
    "  output             the installer to write (-o)\n"
    "  stub, icon, payload  as --stub, --icon, --payload\n"
    "  members            [\"NAME=FILE\", \"FILE\", ...] in order, as the files above\n"
    "  [version]          file-version, product-version, languages = [\"en-US\", ...]\n"
    "  [version.strings]  CompanyName, FileDescription, FileVersion, InternalName,\n"
    "                     LegalCopyright, LegalTrademarks, OriginalFilename,\n"
    "                     ProductName, ProductVersion, Comments and any extra key;\n"
    "                     [version.strings.LANG] for one language. Not given:\n"
    "                     FileVersion and ProductVersion from the numbers,\n"
    "                     OriginalFilename and InternalName from OUT's name,\n"
    "                     ProductName and FileDescription from each other\n"
    "  [manifest]         execution-level, dpi-aware, supported-os = [\"10\", ...], or\n"
    "                     file (a whole manifest); the stub's manifest stays when\n"
    "                     none is given\n"
    "  [messages]         English texts, [messages.LANG] translated ones (an entry\n"
    "                     not translated shows in English); %1 is the product\n"
    "  product            the product word, inserted as %1\n"
    "  caption            the caption of every box (%1)\n"
    "  error              the generic message, shown as written (no inserts)\n"
    "  windows-too-old    the message on a system older than Windows 2000 SP4 (%1)\n"
    "  download-damaged   opt-in box: the payload is damaged, or its decoding or\n"
    "                     extraction fails (%1); the exit code stays -1\n"
    "  setup-not-started  opt-in box: the setup program could not be started (%1;\n"
    "                     %2 the system error code, %3 the system's text for it);\n"
    "                     the exit code stays that error code\n"
    "Paths in the file are taken from its directory. Unknown keys, wrong types\n"
    "and bad values are refused as FILE:LINE: reason. Inserts are %N or %N!s!;\n"
    "one the stub does not pass is refused. Write %% for a percent sign.\n"
    "\n"
    "Then sign OUT (osslsigncode sign ... -ac reserve.pem) and tag it\n"
    "(stubkit tag set).\n"
    "\n"
    "exit status: 0 written, 1 failed (nothing written), 2 usage error\n";

// The stub's icon group, which Windows shows as the file's icon.
constexpr uint16_t kStubIconGroup = 101;

// Collects the command line. Every empty string means the option was not given. config, and after
// it the description file, can fill in output, stub, icon, payload and specs.
struct Options {
  std::string output;
  std::string payload;
  std::string stub;
  std::string icon;
  bool replace = false;
  bool list = false;
  // Not fast by default, with DefaultEncoderThreads() threads; --fast and --threads change these.
  EncoderSettings encoder{false, DefaultEncoderThreads()};
  std::vector<std::string> specs;
  std::string config;
  std::string depfile;
  // Only the options that ParseArguments passes to SetDescriptionOption fill this;
  // LoadDescriptionFile then replaces it with the merged description.
  InstallerDescription settings;  // version block, manifest and messages (and, from --config, all of it)
};

// The exit code 2 marks a usage error, which is told apart from a failed build.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "stubkit build: %s\nTry 'stubkit build --help'.\n", message.c_str());
  return 2;
}

// The exit code 1 marks a failed build; the message goes to stderr.
int Failure(const std::string& message) {
  std::fprintf(stderr, "stubkit build: %s\n", message.c_str());
  return 1;
}

// Sets what the description file names under what the options gave.
void LoadDescriptionFile(Options& options) {
  // A bad file raises a ToolError, which ParseArguments turns into exit code 1, not 2.
  InstallerDescription description = ReadInstallerDescription(options.config);
  // The command-line values are copied into `given` so that ApplyOptionsOver can lay them over the
  // file's values. The merged result is then copied back into options.
  InstallerDescription given = options.settings;
  given.output = options.output;
  given.stub = options.stub;
  given.icon = options.icon;
  given.payload = options.payload;
  given.members = options.specs;
  ApplyOptionsOver(description, given);
  options.output = description.output;
  options.stub = description.stub;
  options.icon = description.icon;
  options.payload = description.payload;
  options.specs = description.members;
  options.settings = description;
}

// Returns -1 when the arguments parsed, else the exit code to return now.
int ParseArguments(int argc, char** argv, Options& options) {
  // After "--", every argument is taken as a member spec, even one that starts with '-'.
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the option's value and advances i past it; it returns false when
    // no argument is left.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    // An empty argument, a bare "-", or anything that does not start with '-' is a [NAME=]FILE
    // spec.
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      options.specs.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs(kEncoderOptionsHelp, stdout);
      std::fputs(kUsageAfterEncoderOptions, stdout);
      // Help exits with 0 at once, before the description file is loaded or any check runs.
      return 0;
    } else if (arg == "-l" || arg == "--list") {
      options.list = true;
    } else if (arg == "--replace") {
      options.replace = true;
    } else if (arg == "-o" || arg == "--output") {
      if (!value(options.output)) return UsageError("option " + arg + " needs a file name");
    } else if (arg.compare(0, 9, "--output=") == 0) {
      options.output = arg.substr(9);
    } else if (arg == "--payload") {
      if (!value(options.payload)) return UsageError("option --payload needs a file name");
    } else if (arg == "--stub") {
      if (!value(options.stub)) return UsageError("option --stub needs a file name");
    } else if (arg == "--icon") {
      if (!value(options.icon)) return UsageError("option --icon needs a file name");
    } else if (arg == "--config") {
      if (!value(options.config)) return UsageError("option --config needs a file name");
    } else if (arg == "--depfile") {
      if (!value(options.depfile)) return UsageError("option --depfile needs a file name");
    } else if (IsDescriptionOption(arg)) {
      std::string setting;
      if (!value(setting)) return UsageError("option " + arg + " needs a value");
      try {
        SetDescriptionOption(arg, setting, options.settings);
      } catch (const ToolError& error) {
        return UsageError(error.what());
      }
    } else if (arg == "--fast") {
      options.encoder.fast = true;
    } else if (arg == "--threads" || arg.compare(0, 10, "--threads=") == 0) {
      std::string count;
      // "--threads" is 9 characters long, so a longer argument is the "--threads=N" form and its
      // count starts at index 10. For example, "--threads=4" gives "4".
      if (arg.size() > 9) {
        count = arg.substr(10);
      } else if (!value(count)) {
        return UsageError("option --threads needs a number");
      }
      if (!ParseThreadCount(count, options.encoder.threads))
        return UsageError("--threads takes a number from 1 to 9999, not '" + count + "'");
    } else {
      return UsageError(UnknownOptionMessage(arg));
    }
  }
  // The description file is loaded only after every argument is parsed, so options win over it
  // wherever they appear on the line.
  if (!options.config.empty()) {
    try {
      LoadDescriptionFile(options);
    } catch (const ToolError& error) {
      return Failure(error.what());
    }
  }
  // These checks come after loading, so an output, payload or members named only in the file count
  // as given.
  if (options.output.empty()) return UsageError("no output file given (-o OUT)");
  if (!options.payload.empty() && !options.specs.empty())
    return UsageError("give either --payload or files, not both");
  if (options.payload.empty() && options.specs.empty())
    return UsageError("no payload given: name the files to pack, or --payload PAYLOAD");
  // -1 is used here because 0 is already the help's exit code.
  return -1;
}

// stat runs first, so that a directory or device is refused by name, not read as if it were a
// file.
std::vector<uint8_t> ReadWholeFile(const std::string& path, const std::string& what) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    throw ToolError("cannot read " + what + " '" + path + "': " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw ToolError(what + " '" + path + "' is not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolError("cannot read " + what + " '" + path + "': " + std::strerror(errno));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() is tested after the copy, because a read error in the middle would otherwise go
  // unnoticed.
  if (in.bad()) throw ToolError("cannot read " + what + " '" + path + "': " + std::strerror(errno));
  return bytes;
}

const ResourceId& PayloadType() {
  // Built once, on first use, and shared by every comparison against the payload's type.
  static const ResourceId type = ResourceId::Name(kPayloadResourceTypeName);
  return type;
}

// What a stub that is not 32-bit x86 is instead.
std::string ImageKind(const PeFile& pe) {
  if (pe.machine == kPeMachineAmd64) return "it is a 64-bit AMD64 image";
  char text[64];
  // For example, a PE32+ header with a machine other than AMD64 gives "machine 0x%04X, PE32+
  // optional header" with the machine in hex.
  std::snprintf(text, sizeof(text), "machine 0x%04X, %s optional header", pe.machine, pe.Is32Bit() ? "PE32" : "PE32+");
  return text;
}

// The stub's bytes and resources, checked for what building needs.
struct Stub {
  std::string label;  // for messages: the file, or "the built-in release stub"
  std::vector<uint8_t> bytes;
  std::vector<Resource> resources;
};

Stub LoadStub(const Options& options) {
  Stub stub;
  if (options.stub.empty()) {
    const EmbeddedFile embedded = ReleaseStub();
    // An empty embedded release stub means none was built in, and the user must give --stub.
    if (embedded.size == 0)
      throw ToolError("this stubkit was built without a release stub inside; name the stub with --stub STUB "
                      "(the win build's build/win/stub/stub.exe)");
    stub.label = "the built-in release stub";
    stub.bytes.assign(embedded.data, embedded.data + embedded.size);
  } else {
    stub.label = "stub '" + options.stub + "'";
    stub.bytes = ReadWholeFile(options.stub, "stub");
  }
  PeFile pe;
  try {
    pe = ParsePeFile(stub.bytes);
  } catch (const PeFormatError& error) {
    throw ToolError(stub.label + " cannot be used: " + error.what());
  }
  // Only a 32-bit x86 image with a PE32 optional header is accepted.
  if (pe.machine != kPeMachineI386 || !pe.Is32Bit())
    throw ToolError(stub.label + " is not a 32-bit x86 image (" + ImageKind(pe) + "); build on the 32-bit stub");
  const PeDataDirectory security = pe.Directory(kPeDirectorySecurity);
  // A non-zero security directory means the stub is already signed. Building changes its
  // resources, which would break that signature.
  if (security.address != 0 || security.size != 0)
    throw ToolError(stub.label + " is signed. Signing comes after building: build on the unsigned stub, then sign "
                    "the installer (and tag it)");
  try {
    stub.resources = ReadResources(stub.bytes, pe);
  } catch (const PeFormatError& error) {
    throw ToolError(stub.label + " cannot be used: " + error.what());
  }
  // The payload is the resource of type PayloadType() with number kPayloadResourceNumber, in any
  // language.
  const bool hasPayload =
      std::any_of(stub.resources.begin(), stub.resources.end(), [](const Resource& resource) {
        return resource.type == PayloadType() && resource.name == ResourceId::Number(kPayloadResourceNumber);
      });
  // An existing payload is replaced only with --replace.
  if (hasPayload && !options.replace)
    throw ToolError(stub.label + " already carries a payload; give --replace to replace it");
  return stub;
}

// Every file the build reads: the output must be none of them, and --depfile
// lists them.
std::vector<std::string> InputFiles(const Options& options) {
  std::vector<std::string> inputs;
  // Pointers let one loop go over the optional single-file fields, leaving out the empty ones.
  for (const std::string* file : {&options.config, &options.stub, &options.icon, &options.payload,
                                  &options.settings.manifest.file})
    if (!file->empty()) inputs.push_back(*file);
  // Each spec adds the file path that SpecFilePath takes from it.
  for (const std::string& spec : options.specs) inputs.push_back(SpecFilePath(spec));
  return inputs;
}

int Build(const Options& options) {
  // The output is checked against all inputs before anything is read or written, so OUT cannot
  // overwrite a file the build reads.
  CheckOutput(options.output, InputFiles(options));
  Stub stub = LoadStub(options);

  std::vector<IconImage> icons;
  if (!options.icon.empty()) {
    const std::vector<uint8_t> ico = ReadWholeFile(options.icon, "icon file");
    try {
      icons = ParseIcoFile(ico);
    } catch (const ToolError& error) {
      throw ToolError("icon file '" + options.icon + "' cannot be used: " + error.what());
    }
  }

  // The version block, manifest and messages first: a mistake there shows
  // before the payload is packed.
  const size_t outputSlash = options.output.find_last_of('/');
  // Passes the base name of OUT: "dist/setup.exe" gives "setup.exe", and a path without '/' is
  // passed whole.
  ApplyInstallerSettings(stub.resources, options.settings,
                         outputSlash == std::string::npos ? options.output : options.output.substr(outputSlash + 1));

  // The payload waits in an unnamed temporary file beside the output, on the
  // disk that must hold it anyway, and is copied into the installer from there.
  const size_t slash = options.output.find_last_of('/');
  // The directory is "dist/" for "dist/setup.exe", or "." when OUT has no '/'.
  const std::string directory = slash == std::string::npos ? "." : options.output.substr(0, slash + 1);
  HeldPayload payload(directory);
  BuiltPayload built;
  std::string payloadLabel;
  // The payload is packed from the files or copied from --payload; either way its bytes end up in
  // the held temporary file.
  if (options.payload.empty()) {
    built = BuildPayloadFromFiles(
        options.specs, "build", [&](const uint8_t* data, size_t size) { payload.Append(data, size); }, directory,
        options.encoder);
    payloadLabel = "the payload built from the files";
  } else {
    payloadLabel = "payload file '" + options.payload + "'";
    payload.CopyFrom(options.payload, payloadLabel);
  }
  PayloadSummary summary;
  try {
    // The payload is decoded and read the way the stub will read it, and its errors name where the
    // payload came from.
    summary = payload.Check();
  } catch (const ToolError& error) {
    throw ToolError(payloadLabel + " cannot be used: " + error.what());
  }

  std::vector<Resource>& resources = stub.resources;
  if (!icons.empty()) ReplaceIconGroup(resources, kStubIconGroup, icons);

  // Both the old payload and its check record are removed first, so that --replace leaves no stale
  // copies.
  RemoveResources(resources, PayloadType(), ResourceId::Number(kPayloadResourceNumber));
  RemoveResources(resources, PayloadType(), ResourceId::Number(kCheckRecordResourceId));
  // The payload's check record, which the stub verifies before decoding.
  std::vector<uint8_t> record(kCheckRecordSize);
  // The record holds the payload's size and CRC, taken from the held file.
  WriteCheckRecord(payload.Size(), payload.Crc(), record.data());
  // The resources the build adds or replaces, each in one line; the payload's
  // bytes are held outside the list.
  std::vector<Resource> additions;
  // The payload enters the list with no bytes, because its bytes stay in the held file.
  additions.push_back({PayloadType(), ResourceId::Number(kPayloadResourceNumber), kLanguageNeutral, 0, {}});
  additions.push_back({PayloadType(), ResourceId::Number(kCheckRecordResourceId), kLanguageNeutral, 0, record});
  for (Resource& addition : additions) PutResource(resources, std::move(addition));
  // Starts the index at resources.size(), a value that is not a valid index, and then finds the
  // payload's real position after PutResource.
  HeldOutside outside{resources.size(), payload.Size()};
  for (size_t i = 0; i < resources.size(); ++i)
    if (resources[i].type == PayloadType() && resources[i].name == ResourceId::Number(kPayloadResourceNumber))
      outside.index = i;

  BytesWithGap installer;
  try {
    // The rewrite leaves a gap of payload.Size() bytes where the payload resource goes, and writes
    // no payload bytes into the image.
    installer = RewriteResourcesWithGap(stub.bytes, resources, outside);
  } catch (const ToolError& error) {
    throw ToolError(stub.label + " cannot take the payload: " + error.what());
  }
  // The checksum must cover the payload as well, which is in the held file rather than in
  // installer.bytes.
  FillInstallerChecksum(installer, payload, ParsePeFile(stub.bytes).ChecksumOffset());
  // The two parts are added in 64 bits.
  const uint64_t installerSize = installer.bytes.size() + uint64_t{installer.gapSize};

  // Read the written file back: it must hold exactly what was built.
  ReplaceFileFromWriter(
      options.output, FileMode(options.output),
      [&](int descriptor, const std::string& path) { WriteInstaller(descriptor, path, installer, payload); },
      [&](const std::string& written) { VerifyInstaller(written, installer, payload); });
  // The warning is printed only after OUT is written, and does not change the exit code.
  const std::string warning = RunnableSizeWarning(payload.Size());
  if (!warning.empty()) std::fprintf(stderr, "stubkit build: warning: %s\n", warning.c_str());

  // The dependency file is written only after OUT, and it lists the same inputs that CheckOutput
  // was given.
  if (!options.depfile.empty()) WriteDependencyFile(options.depfile, options.output, InputFiles(options));

  if (options.list) {
    // Members exist only when this run packed the files; a --payload build prints the summary that
    // payload.Check() returned.
    if (!built.members.empty()) {
      PrintPayloadListing(built, options.output);
    } else {
      std::printf("payload %u bytes: %zu members, archive %u bytes; the stub runs %s\n", payload.Size(),
                  summary.memberCount, summary.archiveSize, summary.setupProgram.c_str());
    }
    std::printf("installer %llu bytes written to %s\n", static_cast<unsigned long long>(installerSize),
                options.output.c_str());
  }
  return 0;
}

}  // namespace

int RunBuildCommand(int argc, char** argv) {
  Options options;
  const int parsed = ParseArguments(argc, argv, options);
  // A value of 0 or more is help's 0 or the usage and config errors' 1 or 2, returned without
  // building.
  if (parsed >= 0) return parsed;
  try {
    return Build(options);
  } catch (const ToolError& error) {
    return Failure(error.what());
  } catch (const std::bad_alloc&) {
    return Failure("out of memory; nothing was written");
  }
}
