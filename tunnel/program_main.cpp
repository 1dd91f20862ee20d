#include "tunnel/program_main.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/linux/posix_signals.h"
#include "platform/sim/sim_machine.h"
#include "tunnel/linux_machine.h"
#include "tunnel/my_run.h"

namespace hl {
namespace {

Result<std::unique_ptr<SimMachine>> simMachineFor(std::string_view platform) {
  if (platform == "sim") return std::make_unique<SimMachine>();
  if (platform.starts_with("sim:")) return SimMachine::fromScenarioFile(std::string(platform.substr(4)));
  return Error::text("unknown TUNNEL_PLATFORM \"" + std::string(platform) +
                     "\" (this build offers sim, sim:<scenario file> and linux)");
}

int runOnSim(Variant variant, const char* path, Log& log, SignalSource& signals,
             std::string_view platform) {
  auto machine = simMachineFor(platform);
  if (!machine) {
    std::fprintf(stderr, "%s\n", machine.error().message().c_str());
    return 1;
  }
  SimMachine& m = **machine;
  TunnelPorts ports{m.clock,     m.dpapi,    m.names,   m.service,  m.registry, m.os,
                    m.token,     signals,    m.processes, m.security, m.network, m.network,
                    m.wfp,       m.guids,    m.process, m.wintun,   m.udp,      m.pipes,
                    m.wireguard, m.services, m.systemFiles, m.systemFiles};
  {
    TunnelRun run(variant, ports, log, RunStages{}, [&m](int status) {
      // The run's own threads are still alive: leave without unwinding them.
      m.writeStateFile();
      std::fflush(stderr);
      _exit(status);
    });
    run.MyRun(path);
  }
  return 0;
}

int runOnLinux(Variant variant, const char* path, Log& log, SignalSource& signals) {
  LinuxMachine machine(signals, log);
  {
    TunnelRun run(variant, machine.ports(), log, RunStages{}, [](int status) {
      // The run's own threads are still alive: leave without unwinding them.
      std::fflush(stderr);
      _exit(status);
    });
    run.MyRun(path);
  }
  return 0;
}

}  // namespace

int tunnelProgramMain(Variant variant, int argc, char** argv) {
  // First, before any thread exists, so that every thread leaves the signals to the waiter.
  PosixSignals signals;
  Log log;
  if (argc < 2) {
    log.line(std::string("Usage: ") + (argc > 0 ? argv[0] : "tunnel") + " <config file>");
    return 1;
  }
  const char* platform = std::getenv("TUNNEL_PLATFORM");
  if (platform != nullptr && std::string_view(platform) == "linux") {
    return runOnLinux(variant, argv[1], log, signals);
  }
  return runOnSim(variant, argv[1], log, signals, platform != nullptr ? platform : "sim");
}

}  // namespace hl
