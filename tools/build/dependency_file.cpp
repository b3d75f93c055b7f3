/*
 * Builds the make rule text in memory, writes it to a ".partial" file beside `path` and renames
 * that over `path`. If the open fails, a ToolError is thrown. If the write, close or rename fails,
 * the partial file is removed and a ToolError is thrown.
 */
#include "dependency_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tool_error.h"

namespace {

std::string Escaped(const std::string& name) {
  std::string out;
  for (char c : name) {
    // '$' is doubled rather than backslash-escaped, so "a$b" becomes "a$$b".
    if (c == '$') {
      out += "$$";
      continue;
    }
    if (c == ' ' || c == '#' || c == '\\' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

void WriteDependencyFile(const std::string& path, const std::string& output, const std::vector<std::string>& inputs) {
  std::string text = Escaped(output) + ":";
  for (const std::string& input : inputs) text += " \\\n  " + Escaped(input);
  text += "\n";
  const std::string partial = path + ".partial";
  std::FILE* file = std::fopen(partial.c_str(), "wb");
  if (file == nullptr) throw ToolError("cannot write dependency file '" + path + "': " + std::strerror(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed || std::rename(partial.c_str(), path.c_str()) != 0) {
    // The reason is taken from errno before remove(), which may change errno.
    const std::string reason = std::strerror(errno);
    std::remove(partial.c_str());
    throw ToolError("cannot write dependency file '" + path + "': " + reason);
  }
}
