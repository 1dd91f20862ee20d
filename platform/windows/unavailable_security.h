// Security descriptors until this build has their backend: every call fails, naming it (the SID
// test, which has no failure form, logs it and answers no).
#pragma once

#include "platform/security.h"
#include "platform/windows/unavailable.h"

namespace hl {

class UnavailableSecurity final : public Security {
 public:
  explicit UnavailableSecurity(Log& log)
      : facility_(log, "The security descriptor API (GetNamedSecurityInfoW)") {}

  Result<std::string> fileOwner(std::string_view) override { return facility_.error(); }
  bool isLocalSystem(std::string_view) override {
    facility_.report();
    return false;
  }
  Result<std::string> grantAllToUser(std::string_view, std::string_view) override {
    return facility_.error();
  }

 private:
  UnavailableFacility facility_;
};

}  // namespace hl
