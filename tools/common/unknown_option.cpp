/*
 * Builds the error for an unrecognised argument, adding a hint about '--' when the argument looks
 * like text rather than an option.
 */
#include "unknown_option.h"

std::string UnknownOptionMessage(const std::string& argument) {
  std::string message = "unknown option '" + argument + "'";
  // For example, "-abc" counts as a single-dash word, while "-x" and "--long" do not.
  const bool singleDashWord = argument.size() > 2 && argument[0] == '-' && argument[1] != '-';
  if (singleDashWord || argument.find_first_of("=& ") != std::string::npos)
    message += "; an argument that begins with '-' (a tag text, a file name) goes after '--'";
  return message;
}
