// The registry of the simulated machine (HKEY_LOCAL_MACHINE only).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/registry.h"
#include "platform/sim/sim_faults.h"

namespace hl {

class SimRegistry final : public Registry {
 public:
  explicit SimRegistry(SimFaults& faults) : faults_(faults) {}

  void setValue(std::string_view path, std::string_view name, RegistryValue value);
  Result<RegistryValue> getLocalMachineValue(std::string_view path, std::string_view name) override;

 private:
  // Registry paths and names are case-insensitive.
  static std::string key(std::string_view path, std::string_view name);

  SimFaults& faults_;
  std::mutex mutex_;  // guards values_
  std::map<std::string, RegistryValue> values_;
};

}  // namespace hl
