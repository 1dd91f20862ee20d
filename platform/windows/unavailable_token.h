// The process token until this build has its backend: every call fails, naming it (the size
// query, which has no failure form, logs it and gives 0).
#pragma once

#include "platform/token.h"
#include "platform/windows/unavailable.h"

namespace hl {

class UnavailableToken final : public ProcessToken {
 public:
  explicit UnavailableToken(Log& log)
      : facility_(log, "The process token's privileges (GetTokenInformation)") {}

  uint32_t tokenPrivilegesSize() override {
    facility_.report();
    return 0;
  }
  Result<std::vector<uint8_t>> tokenPrivileges(uint32_t) override { return facility_.error(); }
  Result<uint64_t> lookupPrivilegeValue(std::string_view) override { return facility_.error(); }
  Error adjustTokenPrivileges(std::span<const LuidAndAttributes>) override {
    return facility_.error();
  }

 private:
  UnavailableFacility facility_;
};

}  // namespace hl
