// The machines a tunnel program build offers besides the host's real one. The shipped Windows
// programs offer none; the Linux programs and the test builds offer the simulated machine.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "platform/signals.h"
#include "tunnel/ports.h"
#include "tunnelconf/variant.h"

namespace hl {

// Runs the tunnel on `ports` until the run ends the process; `beforeLeaving` runs just before.
void runTunnel(Variant variant, const std::string& path, TunnelPorts& ports, Log& log,
               const std::function<void()>& beforeLeaving);

// Runs the tunnel on the machine that `platform` (not the host's own) names. Returns the exit
// status: 1 after refusing a name this build does not offer, with the names it does offer.
int runOnOtherPlatform(Variant variant, const std::string& path, Log& log, SignalSource& signals,
                       std::string_view platform);

}  // namespace hl
