// A simulated machine with one tunnel program's firewall on it.
#pragma once

#include "platform/sim/sim_current_process.h"
#include "platform/sim/sim_guid.h"
#include "platform/sim/sim_wfp.h"
#include "tunnel/firewall/blocker.h"

namespace hl::firewall {

inline constexpr const char* kTunnelExe = "C:\\Program Files\\HushLink\\hushlink.exe";

struct TestMachine {
  SimFaults faults;  // shared by the three, as on the machine
  sim::SimWfp wfp{faults};
  sim::SimGuids guids{faults};
  sim::SimCurrentProcess process{kTunnelExe, faults};
  Firewall firewall{wfp, guids, process};  // last: closes its session before the machine goes
};

}  // namespace hl::firewall
