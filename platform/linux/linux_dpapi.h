// DPAPI on Linux: there is no per-user or per-machine protected store whose blobs Windows would
// have written, so every blob is refused. Plain configuration files work as before.
#pragma once

#include "platform/dpapi.h"

namespace hl {

class LinuxDpapi final : public Dpapi {
 public:
  // Fails with ERROR_NOT_SUPPORTED: the blob is not called bad (ERROR_INVALID_DATA) nor sealed by
  // someone else (NTE_BAD_KEY_STATE), since neither is known; the facility itself is missing.
  Result<UnprotectedData> unprotect(std::span<const uint8_t> blob) override;
};

}  // namespace hl
