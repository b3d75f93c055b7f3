// The usage error for an argument that begins with '-' but is no option.
#pragma once

#include <string>

// "unknown option 'ARG'", with a hint at '--' when ARG looks like an operand
// rather than a mistyped option (a tag text such as "-lang=en", or a file
// name beginning with '-'): one dash and more than one letter, or an '=',
// '&' or blank in it.
std::string UnknownOptionMessage(const std::string& argument);
