// The one check every stubkit command makes before it writes a file: the
// output must not be one of the command's inputs, nor anything but a regular
// file. Replacing an output renames a new file over its name, so naming an
// input would destroy that input, and naming a device, a FIFO or a directory
// would put a plain file in its place (or fail half-way through a batch).
#pragma once

#include <string>
#include <vector>

// Why `output` cannot be written by a command that reads `inputs`, or "" when
// it can. Refused: an existing `output` (symbolic links followed) that is not
// a regular file, and one that is the same file as an existing input (same
// device and inode: the same path however spelt, a hard link, a symbolic
// link to it). An output or input that does not exist (or cannot be looked
// at) is no reason to refuse: writing or reading it reports that later.
// The sentence names the output, the input it is, and what to do.
std::string OutputProblem(const std::string& output, const std::vector<std::string>& inputs);

// Throws ToolError with OutputProblem's sentence, if any.
void CheckOutput(const std::string& output, const std::vector<std::string>& inputs);
