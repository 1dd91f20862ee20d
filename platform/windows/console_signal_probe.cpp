// A console program for the console signals' test under Wine: it registers the host's console
// control handler, says "ready", and prints "signal <name>" for the first signal it receives.
#include <cstdio>

#include "platform/windows/windows_console_signals.h"

int main() {
  hl::BoundedQueue<hl::ConsoleSignal> queue(1);
  auto signals = hl::WindowsConsoleSignals::install();
  if (!signals) {
    std::printf("%s\n", signals.error().message().c_str());
    return 1;
  }
  const hl::SignalRegistration registration = (*signals)->notify(queue);
  std::printf("ready\n");
  std::fflush(stdout);
  const std::optional<hl::ConsoleSignal> signal = queue.pop();
  std::printf("signal %s\n", signal ? hl::signalName(*signal) : "none");
  std::fflush(stdout);
  return 0;
}
