// DPAPI of the simulated machine: blobs sealed with a key that only this machine holds.
#pragma once

#include <array>
#include <string_view>

#include "platform/dpapi.h"

namespace hl::sim {

class SimDpapi final : public Dpapi {
 public:
  SimDpapi();  // a fresh machine key

  // CryptProtectData: seals `data` with its description for this machine.
  std::vector<uint8_t> protect(std::span<const uint8_t> data, std::string_view description) const;
  Result<UnprotectedData> unprotect(std::span<const uint8_t> blob) override;

 private:
  std::array<uint8_t, 32> machineKey_;
};

}  // namespace hl::sim
