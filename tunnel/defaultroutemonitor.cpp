/*
 * Keeps a tunnel's UDP socket bound to the interface that carries the best default route outside
 * the tunnel. monitorDefaultRoutes binds once, then registers for route and interface changes;
 * their handlers call bump(), which gathers a burst of changes into one update. An update looks up
 * the cheapest default route and rebinds when the interface differs from the last one. One mutex
 * guards the burst state and the last binding, since notifications and the timer arrive on
 * different threads.
 */
#include "tunnel/defaultroutemonitor.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/timer.h"

namespace hl {
namespace {

using namespace std::chrono_literals;

constexpr Nanos kBurstQuiet = 150ms;  // a burst ends after this long without a change
constexpr Nanos kBurstLimit = 2s;     // a longer burst is not waited out

bool isAll(const IpPrefix& prefix, const char* address, uint8_t bits) {
  return prefix.bits == bits && prefix.address == *IpAddress::parse(address, false);
}

// One default-route monitor. The handlers of its two registrations share it; its timer is its
// last member, so the timer thread is joined before anything it touches goes away.
class DefaultRouteMonitor {
 public:
  DefaultRouteMonitor(uint16_t family, SocketBinder& binder, bool blackholeWhenLoop,
                      uint64_t ourLuid, const MonitorPorts& ports)
      : family_(family),
        binder_(binder),
        blackholeWhenLoop_(blackholeWhenLoop),
        ourLuid_(ourLuid),
        ports_(ports),
        timer_(ports.clock, [this] {
          std::lock_guard lock(burstLock_);
          // The burst is over, so the next notification starts a new one with its own limit.
          firstBurst_.reset();
          (void)update();
        }) {}

  Error firstUpdate() {
    std::lock_guard lock(burstLock_);
    return update();
  }

  // Called for every relevant notification.
  void bump() {
    // Each change pushes the update back by 150 ms, so steady changes could postpone it without
    // end. With one every 100 ms from time 0, the change at 2.0 s still waits, and the one at 2.1
    // s exceeds the limit and updates at once.
    std::lock_guard lock(burstLock_);
    timer_.reset(kBurstQuiet);
    const Nanos now = ports_.clock.now();
    if (!firstBurst_) {
      firstBurst_ = now;
    } else if (now - *firstBurst_ > kBurstLimit) {
      firstBurst_.reset();
      timer_.stop();
      (void)update();
    }
  }

 private:
  // burstLock_ is held.
  Error update() {
    return bindSocketRoute(family_, binder_, ourLuid_, lastLuid_, lastIndex_, blackholeWhenLoop_,
                           ports_);
  }

  const uint16_t family_;
  SocketBinder& binder_;
  const bool blackholeWhenLoop_;
  const uint64_t ourLuid_;
  const MonitorPorts ports_;
  std::mutex burstLock_;  // guards the fields below and serialises updates
  uint64_t lastLuid_ = 0;
  uint32_t lastIndex_ = std::numeric_limits<uint32_t>::max();  // forces the first binding
  std::optional<Nanos> firstBurst_;
  Timer timer_;
};

}  // namespace

Result<DefaultInterface> findBestDefaultRoute(uint16_t family, uint64_t ourLuid,
                                              const MonitorPorts& ports) {
  auto table = ports.ipConfig.getIpForwardTable2(family);
  if (!table) return table.error();
  DefaultInterface best;
  uint64_t lowest = std::numeric_limits<uint64_t>::max();
  bool found = false;
  for (const RouteRow& row : *table) {
    // The tunnel's own default route is skipped: binding to it would send the tunnel's packets
    // back into the tunnel.
    if (row.destination.bits != 0 || row.interfaceLuid == ourLuid) continue;
    auto ifRow = ports.ipHelper.getIfEntry2(row.interfaceLuid);
    if (!ifRow || ifRow->operStatus != OperStatus::kUp) continue;
    auto ipInterface = ports.ipConfig.getIpInterfaceEntry(family, row.interfaceLuid);
    if (!ipInterface) continue;
    // Widened before adding, so the sum cannot wrap. A route metric of 5 on an interface of metric
    // 50 costs 55 and loses to 25 + 10 = 35; on a tie the earlier row stays.
    const uint64_t cost = uint64_t{row.metric} + ipInterface->metric;
    if (found && cost >= lowest) continue;
    found = true;
    lowest = cost;
    best = {row.interfaceLuid, row.interfaceIndex};
  }
  // Finding no usable route is not an error: the default value is returned, and the caller takes
  // index 0 as no interface.
  return best;
}

bool hasDefaultRoute(uint16_t family, const std::vector<TunnelPeer>& peers) {
  if (family != kAfInet && family != kAfInet6) return false;
  const bool v4 = family == kAfInet;
  bool lowHalf = false, highHalf = false;
  for (const TunnelPeer& peer : peers) {
    for (const IpPrefix& prefix : peer.allowedIPs) {
      if (isAll(prefix, v4 ? "0.0.0.0" : "::", 0)) return true;
      lowHalf = lowHalf || isAll(prefix, v4 ? "0.0.0.0" : "::", 1);
      highHalf = highHalf || isAll(prefix, v4 ? "128.0.0.0" : "8000::", 1);
    }
  }
  return lowHalf && highHalf;
}

Error bindSocketRoute(uint16_t family, SocketBinder& binder, uint64_t ourLuid, uint64_t& lastLuid,
                      uint32_t& lastIndex, bool blackholeWhenLoop, const MonitorPorts& ports) {
  auto chosen = findBestDefaultRoute(family, ourLuid, ports);
  if (!chosen) return chosen.error();
  // Most notifications leave the best route as it was and end here without touching the socket.
  if (chosen->luid == lastLuid && chosen->index == lastIndex) return {};
  lastLuid = chosen->luid;
  lastIndex = chosen->index;
  // Blackholing applies just when no default route is left and the caller asked for it.
  const bool blackhole = chosen->index == 0 && blackholeWhenLoop;
  const bool v4 = family == kAfInet;
  ports.log.line(std::string("Binding ") + (v4 ? "v4" : "v6") + " socket to interface " +
                 std::to_string(chosen->index) + " (blackhole=" + boolText(blackhole) + ")");
  return binder.bindToInterface(v4 ? IpFamily::kV4 : IpFamily::kV6, chosen->index, blackhole);
}

Result<Registrations> monitorDefaultRoutes(uint16_t family, SocketBinder& binder,
                                           bool blackholeWhenLoop, uint64_t ourLuid,
                                           const MonitorPorts& ports) {
  // Both handlers share ownership, so the monitor outlives this function for as long as either
  // registration holds its handler.
  auto monitor =
      std::make_shared<DefaultRouteMonitor>(family, binder, blackholeWhenLoop, ourLuid, ports);
  // Binds before registering, so a failure here returns with no handler in place.
  if (Error error = monitor->firstUpdate()) return error;
  Registrations registrations;
  auto routes = ports.ipHelper.notifyRouteChange2(
      kAfUnspec,
      [monitor](const RouteRow* row, MibNotificationType) {
        // Changes of either family arrive here; one that doesn't matter costs a lookup and no
        // rebinding.
        if (row != nullptr && row->destination.bits == 0) monitor->bump();
      },
      false);
  if (!routes) return routes.error();
  registrations.push_back(std::move(*routes));
  auto interfaces = ports.ipConfig.notifyIpInterfaceChange(
      kAfUnspec, [monitor](const IpInterfaceRow&, MibNotificationType type) {
        // A parameter change can alter the interface metric, which is part of a route's cost.
        if (type == MibNotificationType::kParameter) monitor->bump();
      });
  if (!interfaces) return interfaces.error();  // unregisters the route registration on the way
  registrations.push_back(std::move(*interfaces));
  return registrations;
}

}  // namespace hl
