// The permit filters that let the tunnel program's own executable through.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "platform/current_process.h"
#include "platform/guid.h"
#include "platform/wfp.h"

namespace hl::firewall {

// The keys of the run's provider and of its sublayer, new on every run.
struct BaseObjects {
  Guid provider;
  Guid filters;
};

// Adds four hard permits (outbound and inbound, IPv4 and IPv6) for the running executable in the
// run's sublayer. Called inside the transaction that registered `base`.
Error permitWireGuardService(Wfp& wfp, CurrentProcess& process, WfpEngineHandle session,
                             const BaseObjects& base, uint8_t weight);

}  // namespace hl::firewall
