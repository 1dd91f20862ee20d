// The simulated machine's interface rows (GetIfEntry2), and how many change registrations it holds.
#include "platform/sim/sim_network.h"

namespace hl {

void SimNetwork::setLinkMtu(uint64_t luid, uint32_t mtu) {
  std::lock_guard lock(mutex_);
  for (SimAdapter& a : adapters_) {
    if (a.luid == luid) a.mtu = mtu;
  }
}

Result<IfRow> SimNetwork::getIfEntry2(uint64_t luid) {
  if (auto code = faults_.onCall("GetIfEntry2")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  const SimAdapter* a = findLocked(luid);
  if (a == nullptr) return Error::system(win::kFileNotFound);
  return IfRow{a->luid, a->index, a->alias, a->status, a->mtu};
}

size_t SimNetwork::changeRegistrations() const {
  std::lock_guard lock(mutex_);
  return registrations_.size() + interfaceRegistrations_.size();
}

}  // namespace hl
