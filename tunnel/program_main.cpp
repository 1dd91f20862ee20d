#include "tunnel/program_main.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/sim/sim_machine.h"
#include "tunnel/my_run.h"
#include "tunnel/program_host.h"

namespace hl {
namespace {

Result<std::unique_ptr<SimMachine>> simMachineFor(std::string_view platform) {
  if (platform == "sim") return std::make_unique<SimMachine>();
  if (platform.starts_with("sim:")) return SimMachine::fromScenarioFile(std::string(platform.substr(4)));
  return Error::text("unknown TUNNEL_PLATFORM \"" + std::string(platform) +
                     "\" (this build offers sim, sim:<scenario file> and " +
                     std::string(hostPlatformName()) + ")");
}

// Runs the tunnel on `ports`; `beforeLeaving` runs when the run ends the process.
void runTunnel(Variant variant, const std::string& path, TunnelPorts& ports, Log& log,
               const std::function<void()>& beforeLeaving) {
  TunnelRun run(variant, ports, log, RunStages{}, [&beforeLeaving](int status) {
    // The run's own threads are still alive: leave without unwinding them.
    beforeLeaving();
    std::fflush(stderr);
    leaveProcess(status);
  });
  run.MyRun(path);
}

int runOnSim(Variant variant, const std::string& path, Log& log, SignalSource& signals,
             std::string_view platform) {
  auto machine = simMachineFor(platform);
  if (!machine) {
    std::fprintf(stderr, "%s\n", machine.error().message().c_str());
    return 1;
  }
  SimMachine& m = **machine;
  TunnelPorts ports{.clock = m.clock,
                    .dpapi = m.dpapi,
                    .names = m.names,
                    .service = m.service,
                    .registry = m.registry,
                    .os = m.os,
                    .token = m.token,
                    .signals = signals,
                    .processes = m.processes,
                    .security = m.security,
                    .ipHelper = m.network,
                    .ipConfig = m.network,
                    .wfp = m.wfp,
                    .guids = m.guids,
                    .process = m.process,
                    .wintun = m.wintun,
                    .udp = m.udp,
                    .pipes = m.pipes,
                    .wireguard = m.wireguard,
                    .services = m.services,
                    .systemInfo = m.systemFiles,
                    .fileVersions = m.systemFiles};
  runTunnel(variant, path, ports, log, [&m] { m.writeStateFile(); });
  return 0;
}

}  // namespace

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
  return runOnSim(variant, arguments[1], log, **signals, platform);
}

}  // namespace hl
