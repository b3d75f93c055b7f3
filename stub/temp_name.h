// Unique names for what a run stages, from GetTempFileNameW.
#pragma once

#include <windows.h>

#include <string>

// Asks GetTempFileNameW for a unique name with `prefix` in `directory` (the
// system picks the number and creates an empty file of that name) and stores
// it in `name`. True only when that file is one the call has just created,
// so that the caller may delete it or write into it. False when the call
// fails, and also when it hands back a name that was taken before: Wine does
// so when all 65,535 names of the prefix are taken, instead of failing.
//
// Windows' own call fails in that case, as documented, and its last error
// after a success is not specified. So a success that leaves a last error
// (a collision on the way, or Wine's exhausted names) is checked: the name
// then counts as new only when it is an empty file, not a directory, created
// no more than two seconds (the coarsest file-time step of the file systems
// %TEMP% may live on) before the call.
bool MakeTempName(const std::wstring& directory, const wchar_t* prefix, wchar_t (&name)[MAX_PATH]);
