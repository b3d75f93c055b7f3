// The security that an elevated run gives what it stages.
#pragma once

#include <windows.h>

// Owner of the security attributes for the work directory and the archive
// file. For an elevated run (adminOnly) the descriptor's DACL grants full
// access to SYSTEM and the Administrators group and to no one else; it is
// protected, so nothing is inherited from the base directory (the user's
// %TEMP% grants the user, and so any process of the user at medium
// integrity, full access), and its entries are inherited by every file and
// directory created below, the extracted members and the self-copy among
// them. The owner is left to the system, which makes it the Administrators
// group for an elevated token. Without adminOnly the attributes are null:
// default security, as the base directory hands it down.
class StagingSecurity {
public:
  explicit StagingSecurity(bool adminOnly);
  ~StagingSecurity();

  StagingSecurity(const StagingSecurity&) = delete;
  StagingSecurity& operator=(const StagingSecurity&) = delete;

  // False when adminOnly was asked and its descriptor could not be built:
  // the caller must then create nothing.
  bool Valid() const { return valid_; }

  // The attributes to pass when creating, or null for default security.
  SECURITY_ATTRIBUTES* Attributes() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_ = {};
  bool valid_ = true;
};

// The DACL of StagingSecurity(true), as SDDL.
extern const wchar_t kAdminOnlyStagingSddl[];
