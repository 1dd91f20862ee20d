// DPAPI until this build has its backend: every call fails, naming it.
#pragma once

#include "platform/dpapi.h"
#include "platform/windows/unavailable.h"

namespace hl {

class UnavailableDpapi final : public Dpapi {
 public:
  explicit UnavailableDpapi(Log& log) : facility_(log, "DPAPI (CryptUnprotectData)") {}

  Result<UnprotectedData> unprotect(std::span<const uint8_t>) override { return facility_.error(); }

 private:
  UnavailableFacility facility_;
};

}  // namespace hl
