// The name under which the stub copies itself into its work directory, beside
// the extracted members. A member of that name is replaced by the copy, so
// the stub never runs one as its setup program (it would start itself again
// and again), and stubkit refuses to pack one.
#pragma once

constexpr wchar_t kSelfCopyName[] = L"ZinUpdateSetup.exe";
constexpr char kSelfCopyNameNarrow[] = "ZinUpdateSetup.exe";
