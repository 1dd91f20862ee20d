// The registry until this build has its backend: every read fails, naming it.
#pragma once

#include "platform/registry.h"
#include "platform/windows/unavailable.h"

namespace hl {

class UnavailableRegistry final : public Registry {
 public:
  explicit UnavailableRegistry(Log& log) : facility_(log, "The registry (RegGetValueW)") {}

  Result<RegistryValue> getLocalMachineValue(std::string_view, std::string_view) override {
    return facility_.error();
  }

 private:
  UnavailableFacility facility_;
};

}  // namespace hl
