// Builds with the simulated machine: "sim" and "sim:<scenario file>" run the tunnel on it.
#include <cstdio>
#include <memory>

#include "platform/sim/sim_machine.h"
#include "tunnel/program_host.h"
#include "tunnel/program_platforms.h"

namespace hl {
namespace {

Result<std::unique_ptr<SimMachine>> simMachineFor(std::string_view platform) {
  if (platform == "sim") return std::make_unique<SimMachine>();
  if (platform.starts_with("sim:"))
    return SimMachine::fromScenarioFile(std::string(platform.substr(4)));
  return Error::text("unknown TUNNEL_PLATFORM \"" + std::string(platform) +
                     "\" (this build offers sim, sim:<scenario file> and " +
                     std::string(hostPlatformName()) + ")");
}

}  // namespace

int runOnOtherPlatform(Variant variant, const std::string& path, Log& log, SignalSource& signals,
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
                    .ipHelper = m.ipHelperPort(),
                    .ipConfig = m.ipConfigPort(),
                    .wfp = m.wfpPort(),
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

}  // namespace hl
