// The two forms of `stubkit inspect` output: text for people, and one JSON
// object with stable keys for scripts (the keys are listed in the command's
// --help and the README).
#pragma once

#include <string>

#include "file_inspection.h"

std::string FormatInspectionText(const FileInspection& inspection);
std::string FormatInspectionJson(const FileInspection& inspection);
