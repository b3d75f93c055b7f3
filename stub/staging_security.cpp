#include "staging_security.h"

#include <sddl.h>

// P: protected, nothing inherited from the parent. OICI: inherited by files
// and directories below. FA: full access. SY: SYSTEM, BA: Administrators.
const wchar_t kAdminOnlyStagingSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

StagingSecurity::StagingSecurity(bool adminOnly) {
  if (!adminOnly) return;
  valid_ = ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminOnlyStagingSddl, SDDL_REVISION_1,
                                                                &descriptor_, nullptr) != FALSE;
  if (!valid_) {
    descriptor_ = nullptr;
    return;
  }
  attributes_.nLength = sizeof(attributes_);
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
}

StagingSecurity::~StagingSecurity() {
  if (descriptor_ != nullptr) LocalFree(descriptor_);
}
