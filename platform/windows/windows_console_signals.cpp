#include "platform/windows/windows_console_signals.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/windows/unique_handle.h"

namespace hl {
namespace {

// The handler is a plain function: what it reaches lives here, behind one lock.
struct HandlerState {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;  // the source is going: blocked handlers return
  int holding = 0;        // handler calls blocked on a terminate event
  std::vector<BoundedQueue<ConsoleSignal>*> queues;
};

HandlerState& state() {
  static HandlerState shared;
  return shared;
}

}  // namespace

std::optional<ConsoleSignal> consoleSignalOf(DWORD controlType) {
  switch (controlType) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return ConsoleSignal::kInterrupt;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return ConsoleSignal::kTerminate;
    default:
      return std::nullopt;
  }
}

Result<std::unique_ptr<WindowsConsoleSignals>> WindowsConsoleSignals::install() {
  {
    std::lock_guard lock(state().mutex);
    state().released = false;
  }
  if (!SetConsoleCtrlHandler(&WindowsConsoleSignals::onControlEvent, TRUE)) {
    return lastError("SetConsoleCtrlHandler");
  }
  return std::unique_ptr<WindowsConsoleSignals>(new WindowsConsoleSignals());
}

WindowsConsoleSignals::~WindowsConsoleSignals() {
  SetConsoleCtrlHandler(&WindowsConsoleSignals::onControlEvent, FALSE);
  std::unique_lock lock(state().mutex);
  state().released = true;
  state().changed.notify_all();
  state().changed.wait(lock, [] { return state().holding == 0; });
  state().queues.clear();
}

void WindowsConsoleSignals::add(BoundedQueue<ConsoleSignal>& queue) {
  std::lock_guard lock(state().mutex);
  state().queues.push_back(&queue);
}

void WindowsConsoleSignals::remove(BoundedQueue<ConsoleSignal>& queue) {
  std::lock_guard lock(state().mutex);
  std::erase(state().queues, &queue);
}

BOOL WINAPI WindowsConsoleSignals::onControlEvent(DWORD controlType) {
  const std::optional<ConsoleSignal> signal = consoleSignalOf(controlType);
  if (!signal) return FALSE;
  HandlerState& shared = state();
  std::unique_lock lock(shared.mutex);
  if (shared.released || shared.queues.empty()) return FALSE;  // no run to tell
  // A signal that finds a queue full is dropped: a teardown is already on its way.
  for (BoundedQueue<ConsoleSignal>* queue : shared.queues) (void)queue->tryPush(*signal);
  if (*signal == ConsoleSignal::kInterrupt) return TRUE;
  ++shared.holding;
  shared.changed.wait(lock, [&shared] { return shared.released; });
  --shared.holding;
  shared.changed.notify_all();
  return TRUE;
}

int WindowsConsoleSignals::heldEvents() {
  std::lock_guard lock(state().mutex);
  return state().holding;
}

}  // namespace hl
