// Which names an archive member may have, and which member the stub runs.
// The stub writes each member into its work directory under the raw name from
// the tar header, converted through the ANSI code page, and refuses the whole
// archive when a name would leave that directory or name a device
// (IsSafeMemberName in payload/tar_header.h, the rule both sides share). The
// publisher's rules here add what the stub cannot see: names that would fail
// to be created, arrive changed, or land in a subdirectory.
#pragma once

#include <cstddef>
#include <string>

#include "payload/tar_header.h"

// The ustar name field; a longer name would go partly into the prefix field,
// which the stub ignores.
constexpr size_t kMaxMemberNameLength = kTarNameSize;

// Returns an empty string when `name` is a plain Windows file name of printable
// ASCII, at most kMaxMemberNameLength bytes, that the stub creates as given.
// Otherwise returns why not, as a phrase that completes "the name ...": empty,
// too long, non-ASCII or control bytes, a drive letter, an absolute path, a
// parent reference, any directory separator, a double quote or another
// character Windows forbids (< > : | ? *), a trailing dot or blank (Windows
// strips them), "." or "..", a reserved device name (CON, PRN, AUX, NUL,
// COM0-9, LPT0-9, CONIN$, CONOUT$, also with an extension), or the name of the
// stub's copy of itself (kSelfCopyName, in any ASCII case).
std::string MemberNameProblem(const std::string& name);

// True when the stub would take a member of this name as the setup program:
// the lower-cased name is longer than four characters and ends in ".exe".
bool IsSetupProgramName(const std::string& name);

// The name of the file that Windows creates for `name` in the work
// directory, in a form for comparing: trailing dots and blanks removed (Win32
// strips them from the last part of a path) and ASCII letters lower-cased
// (the file system compares names without regard to case). Bytes above 0x7F
// are kept as they are; how they fold depends on the code page.
std::string WindowsFileNameKey(const std::string& name);

// True when Windows writes members named `a` and `b` to the same file: their
// WindowsFileNameKey is the same ("Setup.exe", "SETUP.EXE", "setup.exe.",
// "setup.exe ").
bool SameFileName(const std::string& a, const std::string& b);
