// stubkit: one command-line tool for the publisher, with subcommands.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "version_info.h"

namespace {

const char kUsage[] =
    "usage: stubkit <command> [options]\n"
    "\n"
    "commands:\n"
    "  build     build an installer: the stub with your files in it (stubkit build --help)\n"
    "  payload   build a payload resource from files (stubkit payload --help)\n"
    "  tag       reserve, set, get or clear the tag of a signed stub (stubkit tag --help)\n"
    "  inspect   show what a PE file is and carries: payload, signature, tag\n"
    "            (stubkit inspect --help)\n"
    "  serve     serve signed stubs over HTTP, tagging each download (stubkit serve --help)\n"
    "\n"
    "options:\n"
    "  -h, --help  show this text\n"
    "  --version   print stubkit's version, the SHA-256 of its release stub and\n"
    "              the LZMA SDK source packages both were built from\n";

struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
};

const Command kCommands[] = {
    {"build", RunBuildCommand},
    {"payload", RunPayloadCommand},
    {"tag", RunTagCommand},
    {"inspect", RunInspectCommand},
    {"serve", RunServeCommand},
};

void PrintVersion() {
  std::printf("stubkit %s\n", StubkitVersion());
  const char* digest = ReleaseStubSha256();
  // An empty digest string is printed as a build without a release stub.
  if (*digest != 0) {
    std::printf("release stub SHA-256: %s\n", digest);
  } else {
    std::printf("release stub: none (built without one)\n");
  }
  std::printf("LZMA SDK: %s (Debian source packages)\n", LzmaSdkSources());
}

}  // namespace

int main(int argc, char** argv) {
  // With no command, the usage goes to stderr with status 2, as a usage error. An explicit -h or
  // --help prints it to stdout with status 0. Only argv[1] is examined here.
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    PrintVersion();
    return 0;
  }
  for (const Command& command : kCommands) {
    // The subcommand gets argv shifted by one, so its argv[0] is its own name and its options
    // begin at argv[1].
    if (std::strcmp(argv[1], command.name) == 0) return command.run(argc - 1, argv + 1);
  }
  // An unknown command prints the usage after the message and exits 2, like a missing one.
  std::fprintf(stderr, "stubkit: unknown command '%s'\n\n%s", argv[1], kUsage);
  return 2;
}
