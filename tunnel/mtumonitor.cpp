/*
 * Keeps the tunnel adapter's MTU in step with the link that carries the best default route outside
 * the tunnel. monitorMTU runs one update at once and then registers two callbacks that repeat it.
 * Both callbacks share the monitor through a shared_ptr, so it lives as long as either
 * registration.
 */
#include "tunnel/mtumonitor.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace hl {
namespace {

constexpr uint32_t kTunnelOverhead = 80;

class MtuMonitor {
 public:
  MtuMonitor(uint16_t family, uint64_t ourLuid, const MonitorPorts& ports)
      : family_(family),
        ourLuid_(ourLuid),
        minimumMtu_(family == kAfInet ? 576 : 1280),
        ports_(ports) {}

  // Notifications arrive on tasks of their own; the lock keeps two of them from interleaving
  // over the last interface and MTU.
  Error update() {
    std::lock_guard lock(mutex_);
    if (Error error = findDefaultLUID(family_, ourLuid_, lastLuid_, lastIndex_, ports_)) return error;
    uint32_t mtu = 0;
    if (lastLuid_ != 0) {
      auto ifRow = ports_.ipHelper.getIfEntry2(lastLuid_);
      if (!ifRow) return ifRow.error();
      mtu = ifRow->mtu;
    }
    // An mtu of 0 means that no default route was found: the adapter keeps its last value. An
    // unchanged link MTU needs no write either.
    if (mtu == 0 || mtu == lastMtu_) return {};
    auto row = ports_.ipConfig.getIpInterfaceEntry(family_, ourLuid_);
    if (!row) return row.error();
    // The comparison keeps the unsigned subtraction from wrapping: a link MTU of 40 gives 0, which
    // the IPv4 minimum raises to 576. For IPv6, 1500 gives 1420, while 1340 gives 1260 and is
    // raised to 1280.
    row->nlMtu = std::max(mtu > kTunnelOverhead ? mtu - kTunnelOverhead : 0, minimumMtu_);
    if (Error error = ports_.ipConfig.setIpInterfaceEntry(*row)) return error;
    // Remembered only after a successful write, so that a failed one is tried again at the next
    // notification.
    lastMtu_ = mtu;
    return {};
  }

 private:
  const uint16_t family_;
  const uint64_t ourLuid_;
  const uint32_t minimumMtu_;
  const MonitorPorts ports_;
  std::mutex mutex_;  // guards the fields below and serialises updates
  uint64_t lastLuid_ = 0;
  uint32_t lastIndex_ = std::numeric_limits<uint32_t>::max();
  uint32_t lastMtu_ = 0;
};

}  // namespace

Error findDefaultLUID(uint16_t family, uint64_t ourLuid, uint64_t& lastLuid, uint32_t& lastIndex,
                      const MonitorPorts& ports) {
  auto chosen = findBestDefaultRoute(family, ourLuid, ports);
  if (!chosen) return chosen.error();
  lastLuid = chosen->luid;
  lastIndex = chosen->index;
  return {};
}

Result<Registrations> monitorMTU(uint16_t family, uint64_t ourLuid, const MonitorPorts& ports) {
  auto monitor = std::make_shared<MtuMonitor>(family, ourLuid, ports);
  if (Error error = monitor->update()) return error;
  Registrations registrations;
  auto routes = ports.ipHelper.notifyRouteChange2(
      kAfUnspec,
      [monitor](const RouteRow* row, MibNotificationType) {
        // Zero prefix bits mark a default route. The registration covers both families, so the
        // other family's changes also run an update, which ends early when the MTU is the same.
        if (row != nullptr && row->destination.bits == 0) (void)monitor->update();
      },
      false);
  if (!routes) return routes.error();
  registrations.push_back(std::move(*routes));
  auto interfaces = ports.ipConfig.notifyIpInterfaceChange(
      kAfUnspec, [monitor](const IpInterfaceRow&, MibNotificationType type) {
        if (type == MibNotificationType::kParameter) (void)monitor->update();
      });
  if (!interfaces) return interfaces.error();  // unregisters the route registration on the way
  registrations.push_back(std::move(*interfaces));
  return registrations;
}

}  // namespace hl
