#include <unistd.h>

#include "platform/linux/posix_signals.h"
#include "tunnel/linux_machine.h"
#include "tunnel/program_host.h"

namespace hl {

std::string_view hostPlatformName() {
  return "linux";
}

std::string_view defaultPlatformName() {
  return "sim";
}

std::vector<std::string> hostArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

Result<std::unique_ptr<SignalSource>> createHostSignals() {
  auto signals = PosixSignals::create();
  if (!signals) return signals.error();
  return std::unique_ptr<SignalSource>(std::move(*signals));
}

void withHostMachine(SignalSource& signals, Log& log,
                     const std::function<void(TunnelPorts&)>& run) {
  // The machine is a local, so its ports are valid only until `run` returns.
  LinuxMachine machine(signals, log);
  run(machine.ports());
}

void leaveProcess(int status) {
  _exit(status);
}

}  // namespace hl
