// Security descriptors: file owners, well-known SIDs and access lists, in their string forms
// (SIDs as "S-1-5-18", descriptors as SDDL).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hl {

inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";

class Security {
 public:
  virtual ~Security() = default;
  // GetNamedSecurityInfo(file, OWNER_SECURITY_INFORMATION) and GetSecurityDescriptorOwner.
  virtual Result<std::string> fileOwner(std::string_view path) = 0;
  // IsWellKnownSid(WinLocalSystemSid).
  virtual bool isLocalSystem(std::string_view sid) = 0;
  // The descriptor with an entry granting GENERIC_ALL to the user `sid` merged into its
  // discretionary ACL (SetEntriesInAcl with GRANT_ACCESS, no inheritance, the ACL's defaulted
  // flag kept), converting to absolute form and back to self-relative around it.
  virtual Result<std::string> grantAllToUser(std::string_view descriptor, std::string_view sid) = 0;
};

}  // namespace hl
