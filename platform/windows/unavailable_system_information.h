// The kernel's system information until this build has its backend: the query logs that it is
// missing and answers STATUS_NOT_IMPLEMENTED.
#pragma once

#include "platform/system_information.h"
#include "platform/windows/unavailable.h"

namespace hl {

inline constexpr uint32_t kStatusNotImplemented = 0xC0000002;

class UnavailableSystemInformation final : public SystemInformation {
 public:
  explicit UnavailableSystemInformation(Log& log)
      : facility_(log, "The loaded modules list (NtQuerySystemInformation)") {}

  uint32_t ntQuerySystemInformation(uint32_t, std::span<uint8_t>, uint32_t& returnLength) override {
    facility_.report();
    returnLength = 0;
    return kStatusNotImplemented;
  }

 private:
  UnavailableFacility facility_;
};

}  // namespace hl
