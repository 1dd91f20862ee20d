// corelink with an automatic MTU: keeps the adapter's MTU of each family 80 bytes below the MTU of
// the interface that holds the best default route.
#pragma once

#include <cstdint>

#include "tunnel/defaultroutemonitor.h"

namespace hl {

// Stores the best default interface outside `ourLuid` (or {0, 0}) as the last LUID and index.
Error findDefaultLUID(uint16_t family, uint64_t ourLuid, uint64_t& lastLuid, uint32_t& lastIndex,
                      const MonitorPorts& ports);

// Updates the MTU once now and again on every default-route or interface-parameter change. Gives
// the route-change registration first and the interface-change one second; the monitor lives
// until both are destroyed. Updates of one monitor never overlap.
Result<Registrations> monitorMTU(uint16_t family, uint64_t ourLuid, const MonitorPorts& ports);

}  // namespace hl
