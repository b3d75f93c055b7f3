// The error convention of every stubkit command: a failure throws ToolError
// whose message says what failed, on which file, and what to do where there is
// something to do. The command's entry catches it once, prints
// "stubkit <command>: <message>" and exits with 1.
#pragma once

#include <stdexcept>
#include <string>

class ToolError : public std::runtime_error {
public:
  explicit ToolError(const std::string& message) : std::runtime_error(message) {}
};
