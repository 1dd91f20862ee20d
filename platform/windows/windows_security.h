// Security descriptors through the Win32 security calls: file owners, well-known SIDs, and the
// control pipe's descriptor widened by one access entry. SIDs and descriptors cross the port as
// their string forms (ConvertSidToStringSidW, SDDL).
#pragma once

#include "platform/security.h"

namespace hl {

class WindowsSecurity final : public Security {
 public:
  Result<std::string> fileOwner(std::string_view path) override;
  bool isLocalSystem(std::string_view sid) override;
  Result<std::string> grantAllToUser(std::string_view descriptor, std::string_view sid) override;
};

}  // namespace hl
