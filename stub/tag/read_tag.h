// Reading the tag from a signed file.
#pragma once

#include <cstdlib>
#include <cwchar>
#include <memory>

#include "signature_tag_reader.h"

// Owner of a tag text that ReadTagFromFile or SignatureTagReader::ReadTag
// returned: releases it with std::free.
struct TagTextFree {
  void operator()(char* text) const { std::free(text); }
};
using TagText = std::unique_ptr<char, TagTextFree>;

// Returns the tag text of the file at `path` as a NUL-terminated string that
// the caller releases with std::free, or nullptr when the file carries no tag
// the stub accepts (or `path` is nullptr). The path is wide in the stub and a
// narrow string on the host.
#if defined(_WIN32)
char* ReadTagFromFile(const wchar_t* path);
// The same for a file the caller holds open with read access; `file` stays
// open. nullptr also when `file` is INVALID_HANDLE_VALUE or null.
char* ReadTagFromOpenFile(void* file);
#else
char* ReadTagFromFile(const char* path);
#endif
