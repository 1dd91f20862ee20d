// What the tunnel programs' entry takes from the operating system it is built for: the
// arguments, the console signals, the real machine and the way to leave at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "platform/signals.h"
#include "tunnel/ports.h"

namespace hl {

// TUNNEL_PLATFORM's name for this host's real machine ("linux", "windows").
std::string_view hostPlatformName();
// The platform a run takes when TUNNEL_PLATFORM is unset.
std::string_view defaultPlatformName();
// The command line as UTF-8 arguments, the program's own path first.
std::vector<std::string> hostArguments(int argc, char** argv);
// The host's console signals. Made before any other thread starts; an error when the system
// refuses to deliver them, since a run could then not be stopped in order.
Result<std::unique_ptr<SignalSource>> createHostSignals();
// Builds the real machine, lends its ports to `run`, and takes it down afterwards.
void withHostMachine(SignalSource& signals, Log& log,
                     const std::function<void(TunnelPorts&)>& run);
// Ends the process with `status` at once: no destructor or exit handler runs and the threads
// still running are not unwound.
[[noreturn]] void leaveProcess(int status);

}  // namespace hl
