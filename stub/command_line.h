// Composing the setup program's command line. Pure functions over wide
// strings: they build on Windows and on the host alike.
#pragma once

#include <string>

// Largest piece one AppendFormat call appends; longer text is cut silently.
constexpr size_t kMaxFormattedPiece = 32765;

// How long a tag can be and still give a command line that starts.
// CreateProcessW refuses a command line of more than 32,767 characters, its
// terminating NUL included. Without arguments the stub's command line is the
// setup-path piece, the fixed switches and the tag piece; at its longest the
// setup path is a member path of MAX_PATH - 1 characters (the longest the
// stub can create), in quotes.
constexpr size_t kMaxCommandLineLength = 32767 - 1;
constexpr size_t kLongestSetupPiece = (260 - 1) + 2;
constexpr size_t kFixedSwitchesLength = sizeof(" /installsource taggedmi /install") - 1;
constexpr size_t kQuotedPieceOverhead = sizeof(" \"\"") - 1;
// The most characters a tag may take inside its quotes (its text, widened,
// and its trailing backslashes counted twice, see QuotedPieceText): 32,469.
constexpr size_t kMaxStartableTagLength =
    kMaxCommandLineLength - kLongestSetupPiece - kFixedSwitchesLength - kQuotedPieceOverhead;

// The argument text of a process command line: the program name is skipped
// up to the first character at or below 0x20 outside double quotes (each
// double quote toggles), then every character at or below 0x20 after it.
// What follows, trailing blanks included, is returned unchanged. The same
// rule as the C run time's WinMain applies to the narrow command line.
std::wstring ArgumentText(const wchar_t* commandLine);

// The setup-path piece: `path` in double quotes when it contains a blank,
// otherwise unchanged, whatever its length.
std::wstring QuoteSetupPath(const std::wstring& path);

// `text` as it stands between the double quotes of a quoted piece (the own
// path, the tag): the backslashes right before the closing quote are doubled,
// so that the standard argument parsers (CommandLineToArgvW, the C run
// time's) give back exactly `text` instead of taking the last backslash as
// escaping the quote. Other backslashes precede no quote and stay as they are;
// `text` must hold no double quote.
std::wstring QuotedPieceText(const wchar_t* text);

// Appends `format` formatted with the wide-string arguments that follow
// ("%ls" each), cut at kMaxFormattedPiece characters.
void AppendFormat(std::wstring& destination, const wchar_t* format, ...);

// True when `arguments` begins with "/recover" (case matters; anything may
// follow, a blank or not).
bool BeginsWithRecoverSwitch(const std::wstring& arguments);

// Removes " /nomitag" (any letter case) from the very end of `commandLine`
// and returns true; otherwise leaves it unchanged and returns false.
bool StripNoTagSwitch(std::wstring& commandLine);

// Appends ` "<ownPath>"` (see QuotedPieceText) when `arguments` begins with
// the recover switch and `ownPath` (the started file's path) is available
// (not null).
void AppendRecoverPath(std::wstring& commandLine, const std::wstring& arguments, const wchar_t* ownPath);

// The whole command line for the setup program:
//   setupPiece     the setup program's path, already quoted when it has a blank
//   arguments      the stub's argument text, possibly empty; kept exactly
//   ownPath        the started file's path, or null when unavailable
//   tag            the widened tag, or null when there is none
// The own path and the tag go in double quotes (see QuotedPieceText).
// Returns false, with `commandLine` untouched, when there is nothing to run:
// no arguments and no tag. Otherwise stores the command line and returns true.
bool ComposeSetupCommandLine(const std::wstring& setupPiece, const std::wstring& arguments,
                             const wchar_t* ownPath, const wchar_t* tag, std::wstring& commandLine);

// True when `commandLine` is short enough for CreateProcessW (at most
// kMaxCommandLineLength characters). The tag bound keeps a tag-only command
// line within it, but arguments and the own path add to it; a line that does
// not fit must not be started, since it would be refused or cut (a cut loses
// the closing quote of the last piece). A piece that AppendFormat cut holds
// kMaxFormattedPiece characters, so with any setup path in front of it the
// line never fits: a cut line is always refused here.
bool CommandLineFits(const std::wstring& commandLine);
