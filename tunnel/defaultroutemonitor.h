// hushlink: keeps each family's engine socket bound to the best default route outside the tunnel,
// and discards a family's sends when no way out is left and the peers claim the whole family.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/ipconfig.h"
#include "platform/iphelper.h"
#include "platform/udp.h"
#include "tunnelconf/config.h"

namespace hl {

using Registrations = std::vector<std::unique_ptr<ChangeRegistration>>;

// What the default-route and MTU monitors reach.
struct MonitorPorts {
  IpHelper& ipHelper;
  IpConfig& ipConfig;
  Clock& clock;
  Log& log;
};

struct DefaultInterface {
  uint64_t luid = 0;
  uint32_t index = 0;
};

// The interface of the cheapest default route of `family` that is not on `ourLuid`, up, and has an
// IP interface of the family; the first of equal ones; {0, 0} when there is none. The cost is the
// route metric plus the interface metric, summed in 64 bits: a sum that does not fit 32 bits is not
// wrapped round to a small number (which would make a route marked as a last resort look best),
// it ranks after every sum that fits, in the order of its true value.
Result<DefaultInterface> findBestDefaultRoute(uint16_t family, uint64_t ourLuid,
                                              const MonitorPorts& ports);

// Whether the peers' allowed IPs cover the whole address space of `family`: the /0 prefix, or both
// /1 halves, written exactly (host bits included).
bool hasDefaultRoute(uint16_t family, const std::vector<TunnelPeer>& peers);

// Binds the family's socket to the best default interface when it differs from the last one.
// `lastLuid` and `lastIndex` are updated before binding, so a failed binding is not retried for
// the same interface.
Error bindSocketRoute(uint16_t family, SocketBinder& binder, uint64_t ourLuid, uint64_t& lastLuid,
                      uint32_t& lastIndex, bool blackholeWhenLoop, const MonitorPorts& ports);

// Binds once now, then again after each burst of default-route or interface-parameter changes.
// Gives the route-change registration first and the interface-change one second; the monitor
// lives until both are destroyed. Nothing stays registered on failure.
Result<Registrations> monitorDefaultRoutes(uint16_t family, SocketBinder& binder,
                                           bool blackholeWhenLoop, uint64_t ourLuid,
                                           const MonitorPorts& ports);

}  // namespace hl
