// The console control handler, called as the system would call it: Wine cannot raise the events
// themselves without a console.
#include "platform/windows/windows_console_signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace hl {
namespace {

std::unique_ptr<WindowsConsoleSignals> installed() {
  Result<std::unique_ptr<WindowsConsoleSignals>> signals = WindowsConsoleSignals::install();
  EXPECT_TRUE(signals) << signals.error().message();
  return signals ? std::move(*signals) : nullptr;
}

TEST(WindowsConsoleSignals, EachControlEventMapsToItsSignal) {
  const std::pair<DWORD, std::optional<ConsoleSignal>> cases[] = {
      {CTRL_C_EVENT, ConsoleSignal::kInterrupt},
      {CTRL_BREAK_EVENT, ConsoleSignal::kInterrupt},
      {CTRL_CLOSE_EVENT, ConsoleSignal::kTerminate},
      {CTRL_LOGOFF_EVENT, ConsoleSignal::kTerminate},
      {CTRL_SHUTDOWN_EVENT, ConsoleSignal::kTerminate},
      {3, std::nullopt},
      {4, std::nullopt},
      {7, std::nullopt},
  };
  for (const auto& [type, signal] : cases) EXPECT_EQ(consoleSignalOf(type), signal) << type;
}

TEST(WindowsConsoleSignals, AnInterruptIsDeliveredAndHandledAtOnce) {
  BoundedQueue<ConsoleSignal> queue(1);
  const auto signals = installed();
  ASSERT_TRUE(signals);
  const SignalRegistration registration = signals->notify(queue);
  EXPECT_TRUE(WindowsConsoleSignals::onControlEvent(CTRL_BREAK_EVENT));
  EXPECT_TRUE(WindowsConsoleSignals::onControlEvent(CTRL_C_EVENT));  // the queue is full: dropped
  EXPECT_EQ(queue.tryPop(), ConsoleSignal::kInterrupt);
  EXPECT_EQ(queue.tryPop(), std::nullopt);
  EXPECT_FALSE(WindowsConsoleSignals::onControlEvent(CTRL_C_EVENT + 3));
}

TEST(WindowsConsoleSignals, ATerminateEventHoldsTheProcessUntilTheSourceGoes) {
  BoundedQueue<ConsoleSignal> queue(1);
  auto signals = installed();
  ASSERT_TRUE(signals);
  std::optional<SignalRegistration> registration = signals->notify(queue);
  std::atomic<bool> returned{false};
  BOOL handled = FALSE;
  std::thread system([&] {
    handled = WindowsConsoleSignals::onControlEvent(CTRL_CLOSE_EVENT);
    returned = true;
  });
  EXPECT_EQ(queue.pop(), ConsoleSignal::kTerminate);
  // The run tears down now; the handler must not return meanwhile, or Windows ends the process.
  // It pushed and took its hold under one lock, which heldEvents waits for.
  EXPECT_EQ(WindowsConsoleSignals::heldEvents(), 1);
  EXPECT_FALSE(returned);
  registration.reset();
  signals.reset();
  system.join();
  EXPECT_TRUE(handled);
}

TEST(WindowsConsoleSignals, WithoutARunToTellTheSystemHandlesTheEvent) {
  {
    const auto signals = installed();  // no queue yet
    EXPECT_FALSE(WindowsConsoleSignals::onControlEvent(CTRL_CLOSE_EVENT));
    EXPECT_FALSE(WindowsConsoleSignals::onControlEvent(CTRL_C_EVENT));
  }
  BoundedQueue<ConsoleSignal> queue(1);
  {
    const auto signals = installed();
    ASSERT_TRUE(signals);
    { const SignalRegistration registration = signals->notify(queue); }
    // The run has let go of its queue: the queue is no longer reached.
    EXPECT_FALSE(WindowsConsoleSignals::onControlEvent(CTRL_SHUTDOWN_EVENT));
    const SignalRegistration registration = signals->notify(queue);
  }
  // The source is gone: its queue is no longer reached.
  EXPECT_FALSE(WindowsConsoleSignals::onControlEvent(CTRL_SHUTDOWN_EVENT));
  EXPECT_EQ(queue.tryPop(), std::nullopt);
}

}  // namespace
}  // namespace hl
