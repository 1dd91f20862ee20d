// The simulated machine's CoCreateGuid: GUIDs from a counter, so a test sees the same keys on
// every run while no two calls ever give the same GUID.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/guid.h"
#include "platform/sim/sim_faults.h"

namespace hl::sim {

// "{PPPPPPPP-0000-4000-8000-NNNNNNNNNNNN}" with prefix P and number N, shaped like a random
// (version 4) GUID.
Guid counterGuid(uint32_t prefix, uint64_t number);

class SimGuids final : public GuidSource {
 public:
  // Calls count as operation "CoCreateGuid" of `faults`.
  explicit SimGuids(SimFaults& faults) : faults_(faults) {}
  // The first call gives counterGuid(0, 1), the next counterGuid(0, 2), and so on.
  Result<Guid> create() override;
  SimFaults& faults() { return faults_; }

 private:
  std::atomic<uint64_t> next_{1};
  SimFaults& faults_;
};

}  // namespace hl::sim
