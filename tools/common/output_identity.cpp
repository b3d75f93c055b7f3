/*
 * Decides, from stat results alone, whether a command may write its output. stat follows symbolic
 * links, so a link is judged by its target, and two paths are the same file when their device and
 * inode numbers both match.
 */
#include "output_identity.h"

#include <sys/stat.h>

#include "tool_error.h"

namespace {

// What a file that is not a regular file is, for messages.
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

std::string OutputProblem(const std::string& output, const std::vector<std::string>& inputs) {
  struct stat target = {};
  // An output that cannot be stat'ed, most often because it does not exist yet, raises no
  // objection.
  if (::stat(output.c_str(), &target) != 0) return {};
  if (!S_ISREG(target.st_mode))
    return "the output '" + output + "' is " + KindOf(target.st_mode) +
           ", not a regular file; name a regular file as the output";
  for (const std::string& input : inputs) {
    struct stat source = {};
    if (::stat(input.c_str(), &source) != 0) continue;
    if (source.st_dev == target.st_dev && source.st_ino == target.st_ino) {
      // A path spelt exactly like the output gets the shorter message; otherwise the input is
      // named, as with a hard link or another spelling.
      const std::string which = input == output ? "is also an input" : "is the input '" + input + "' (the same file)";
      return "the output '" + output + "' " + which + ", which writing it would destroy; name another output";
    }
  }
  return {};
}

void CheckOutput(const std::string& output, const std::vector<std::string>& inputs) {
  const std::string problem = OutputProblem(output, inputs);
  if (!problem.empty()) throw ToolError(problem);
}
