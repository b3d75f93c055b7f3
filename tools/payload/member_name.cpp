/*
 * Judges archive member names and compares names the way Windows does when it creates files.
 * MemberNameProblem runs byte checks first, then the fault finder it shares with the stub, then
 * Windows file-name rules, and returns the first problem it finds as a phrase. WindowsFileNameKey
 * folds a name to the file it becomes, and SameFileName and the self-copy check rest on that
 * folding.
 */
#include "member_name.h"

#include <cctype>

#include "self_copy_name.h"

namespace {

// Folds only A to Z without consulting the C locale as tolower would, so bytes above 0x7F never
// change.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(const std::string& s) {
  std::string lower(s);
  for (char& c : lower) c = LowerAscii(c);
  return lower;
}

}  // namespace

std::string MemberNameProblem(const std::string& name) {
  if (name.empty()) return "is empty";
  if (name.size() > kMaxMemberNameLength)
    return "is " + std::to_string(name.size()) + " bytes long; a tar header holds at most " +
           std::to_string(kMaxMemberNameLength);
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return "contains a non-ASCII byte; the stub converts names through the ANSI code page";
    if (byte < 0x20 || byte == 0x7F) return "contains a control character";
  }
  // What the stub itself refuses first, then the publisher's own rules.
  const MemberNameFault fault = FindMemberNameFault(name.data(), name.size());
  // A colon fault counts as a drive letter only for forms like "C:x"; any other colon falls
  // through to the forbidden-character check below.
  if (fault == MemberNameFault::kColon && name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) &&
      name[1] == ':')
    return "starts with a drive letter";
  if (fault == MemberNameFault::kRooted) return "is an absolute path";
  if (fault == MemberNameFault::kParentDirectory) return "refers to a parent directory (\"..\")";
  if (name.find_first_of("/\\") != std::string::npos)
    return "contains a directory separator; the stub writes members flat into one directory";
  if (name.find('"') != std::string::npos) return "contains a double quote";
  const size_t forbidden = name.find_first_of("<>:|?*");
  if (forbidden != std::string::npos)
    return std::string("contains '") + name[forbidden] + "', which Windows does not allow in file names";
  if (name == ".") return "names the directory itself";
  // For example, "setup.exe." would be created as "setup.exe", so the file would not carry the
  // header's name.
  if (name.back() == '.' || name.back() == ' ') return "ends in a dot or blank, which Windows strips from file names";
  if (fault == MemberNameFault::kDeviceName) return "is a reserved Windows device name";
  if (SameFileName(name, kSelfCopyNameNarrow))
    return std::string("is the name of the stub's copy of itself (") + kSelfCopyNameNarrow +
           "), which replaces such a member in the work directory; as the setup program the stub would start "
           "itself again and again";
  return "";
}

bool IsSetupProgramName(const std::string& name) {
  static const std::string kExe = ".exe";
  // ".exe" alone is four bytes and fails the length test; "a.EXE" passes.
  return name.size() > kExe.size() && LowerAscii(name.substr(name.size() - kExe.size())) == kExe;
}

std::string WindowsFileNameKey(const std::string& name) {
  // For example, "Setup.exe. " keeps bytes up to the 'e' at index 8 and gives "setup.exe"; a name
  // made only of dots and blanks gives the empty key.
  const size_t end = name.find_last_not_of(". ");
  return LowerAscii(end == std::string::npos ? std::string() : name.substr(0, end + 1));
}

bool SameFileName(const std::string& a, const std::string& b) { return WindowsFileNameKey(a) == WindowsFileNameKey(b); }
