// The process token of the simulated machine: its privilege list.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/sim_faults.h"
#include "platform/token.h"

namespace hl {

class SimToken final : public ProcessToken {
 public:
  struct Privilege {
    std::string name;
    uint64_t luid;
    uint32_t attributes;
  };

  // An administrator's token: a handful of privileges, some enabled.
  explicit SimToken(SimFaults& faults);

  // Faults of the size query and the data: no size at all, or fewer entries than announced.
  void reportNoSize(bool on);
  void truncateData(bool on);
  // The privileges not yet removed.
  std::vector<Privilege> privileges() const;

  uint32_t tokenPrivilegesSize() override;
  Result<std::vector<uint8_t>> tokenPrivileges(uint32_t size) override;
  Result<uint64_t> lookupPrivilegeValue(std::string_view name) override;
  Error adjustTokenPrivileges(std::span<const LuidAndAttributes> privileges) override;

 private:
  SimFaults& faults_;
  mutable std::mutex mutex_;  // guards the fields below
  std::vector<Privilege> privileges_;
  bool noSize_ = false;
  bool truncate_ = false;
};

}  // namespace hl
