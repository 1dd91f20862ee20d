#include <windows.h>

#include <shellapi.h>  // after windows.h, which it needs

#include "platform/windows/local_memory.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_console_signals.h"
#include "tunnel/program_host.h"
#include "tunnel/windows_machine.h"

namespace hl {

std::string_view hostPlatformName() {
  return "windows";
}

std::string_view defaultPlatformName() {
  return "windows";
}

// The narrow argv holds the arguments in the ANSI code page, which loses letters outside it: the
// arguments come from the UTF-16 command line instead.
std::vector<std::string> hostArguments(int argc, char** argv) {
  int count = 0;
  const LocalMemory<LPWSTR> wide(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(utf8Text(wide.get()[i]));
  return arguments;
}

Result<std::unique_ptr<SignalSource>> createHostSignals() {
  auto signals = WindowsConsoleSignals::install();
  if (!signals) return signals.error();
  return std::unique_ptr<SignalSource>(std::move(*signals));
}

// The Windows backends write nothing to the log of their own accord: the run logs their errors.
void withHostMachine(SignalSource& signals, Log& /*log*/,
                     const std::function<void(TunnelPorts&)>& run) {
  WindowsMachine machine(signals);
  run(machine.ports());
}

// ExitProcess would first end the other threads wherever they are and then run the libraries'
// detach code, which can wait for a lock such a thread held.
void leaveProcess(int status) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace hl
