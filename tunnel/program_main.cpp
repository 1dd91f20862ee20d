#include "tunnel/program_main.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tunnel/my_run.h"
#include "tunnel/program_host.h"
#include "tunnel/program_platforms.h"

namespace hl {

// Runs the tunnel on `ports`; `beforeLeaving` runs when the run ends the process.
void runTunnel(Variant variant, const std::string& path, TunnelPorts& ports, Log& log,
               const std::function<void()>& beforeLeaving) {
  TunnelRun run(variant, ports, log, RunStages{}, [&beforeLeaving](int status) {
    // The run's own threads are still alive: leave without unwinding them.
    beforeLeaving();
    // leaveProcess runs no exit handlers, so text still buffered for stderr would be lost.
    std::fflush(stderr);
    leaveProcess(status);
  });
  run.MyRun(path);
}

int tunnelProgramMain(Variant variant, int argc, char** argv) {
  Log log;
  // Before any thread exists, so that every thread leaves the signals to the host's source.
  Result<std::unique_ptr<SignalSource>> signals = createHostSignals();
  const std::vector<std::string> arguments = hostArguments(argc, argv);
  if (arguments.size() < 2) {
    log.line("Usage: " + (arguments.empty() ? std::string("tunnel") : arguments[0]) +
             " <config file>");
    return 1;
  }
  if (!signals) {
    // Without them the tunnel could not be stopped in order: no run starts.
    log.line("Unable to receive console signals: " + signals.error().message());
    return 0;
  }
  const char* variable = std::getenv("TUNNEL_PLATFORM");
  const std::string_view platform = variable != nullptr ? variable : defaultPlatformName();
  if (platform == hostPlatformName()) {
    withHostMachine(**signals, log, [&](TunnelPorts& ports) {
      runTunnel(variant, arguments[1], ports, log, [] {});
    });
    return 0;
  }
  return runOnOtherPlatform(variant, arguments[1], log, **signals, platform);
}

}  // namespace hl
