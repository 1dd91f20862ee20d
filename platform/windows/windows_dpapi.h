// DPAPI through CryptUnprotectData.
#pragma once

#include "platform/dpapi.h"

namespace hl {

class WindowsDpapi final : public Dpapi {
 public:
  // The system's copy of the plain data is wiped before it is freed.
  Result<UnprotectedData> unprotect(std::span<const uint8_t> blob) override;
};

}  // namespace hl
