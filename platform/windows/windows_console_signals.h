// Console control events through SetConsoleCtrlHandler.
//
// Ctrl+C and Ctrl+Break are the interrupt; closing the console, logging off and shutting down are
// the terminate. Windows ends the process as soon as the handler of a terminate event returns,
// so that handler keeps the process alive after delivering the event: it blocks until this source
// is destroyed (the run's own teardown ends the process before that, after a signal) and only then
// returns. Without a queue to deliver to, an event is left to the system's default handling,
// which ends the process.
//
// The log-off and shutdown events reach services only: a program in a user's console is ended
// by the system at log-off or shutdown without them, and so without a teardown. After a close
// event the system ends the process five seconds later whether or not the handler has returned,
// so the teardown that a close starts must fit in that time.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>

#include "base/error.h"
#include "platform/signals.h"

namespace hl {

// The console signal a control event stands for; nothing for events that are none of these.
std::optional<ConsoleSignal> consoleSignalOf(DWORD controlType);

class WindowsConsoleSignals final : public SignalSource {
 public:
  // Registers the handler; a process whose handler the system refused could not be stopped in
  // order, so that is an error. One source at a time in a process.
  static Result<std::unique_ptr<WindowsConsoleSignals>> install();
  ~WindowsConsoleSignals() override;
  WindowsConsoleSignals(const WindowsConsoleSignals&) = delete;
  WindowsConsoleSignals& operator=(const WindowsConsoleSignals&) = delete;

  // The handler the system calls on its own thread (public so that tests can play the system).
  static BOOL WINAPI onControlEvent(DWORD controlType);
  // How many handler calls are holding a terminate event now, for tests to see one blocked.
  static int heldEvents();

 private:
  WindowsConsoleSignals() = default;
  void add(BoundedQueue<ConsoleSignal>& queue) override;
  void remove(BoundedQueue<ConsoleSignal>& queue) override;
};

}  // namespace hl
