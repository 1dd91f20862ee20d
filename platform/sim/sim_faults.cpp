/*
 * Keeps a call counter and a list of planned failures for an operation name; inject turns a
 * relative position into an absolute call number, which onCall matches after counting.
 */
#include "platform/sim/sim_faults.h"

#include <algorithm>

namespace hl {

void SimFaults::inject(const std::string& operation, int nth, uint32_t code) {
  std::lock_guard lock(mutex_);
  Operation& op = operations_[operation];
  // With 2 calls counted, nth 1 plans call 3; nth must be at least 1 to match a later call.
  op.planned.push_back({op.calls + nth, code});
}

std::optional<uint32_t> SimFaults::onCall(const std::string& operation) {
  std::lock_guard lock(mutex_);
  Operation& op = operations_[operation];
  ++op.calls;
  auto hit = std::find_if(op.planned.begin(), op.planned.end(),
                          [&](const Planned& p) { return p.call == op.calls; });
  if (hit == op.planned.end()) return std::nullopt;
  const uint32_t code = hit->code;
  op.planned.erase(hit);
  return code;
}

int SimFaults::calls(const std::string& operation) const {
  std::lock_guard lock(mutex_);
  auto it = operations_.find(operation);
  return it == operations_.end() ? 0 : it->second.calls;
}

}  // namespace hl
