// Route changes from many threads at once while the monitors run and are unregistered; run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tunnel/monitor_test_machine.h"
#include "tunnel/mtumonitor.h"

namespace hl {
namespace {

using namespace std::chrono_literals;
using testing::MonitorMachine;
using testing::RecordingBinder;

constexpr int kThreads = 4;
constexpr int kChanges = 100;

// Moves the sim clock on in 50 ms steps until `stop` is set, so debounce timers keep firing.
std::jthread moveClockUntil(MonitorMachine& m, const std::atomic<bool>& stop) {
  return std::jthread([&m, &stop] {
    while (!stop) {
      m.clock.advance(50ms);
      std::this_thread::yield();
    }
  });
}

// Each thread flaps a default route of its own adapter and changes that adapter's link MTU.
void storm(MonitorMachine& m, const std::vector<SimAdapter>& adapters, std::atomic<bool>* stop) {
  std::vector<std::jthread> threads;
  for (const SimAdapter& adapter : adapters) {
    threads.emplace_back([&m, adapter, stop] {
      for (int i = 0; i < kChanges || (stop != nullptr && !*stop); ++i) {
        m.network.setLinkMtu(adapter.luid, 1300 + static_cast<uint32_t>(i % 200));
        m.network.addRoute({adapter.luid, 0, MonitorMachine::v4Default(), {}, 0});
        m.network.removeRoute(adapter.luid, MonitorMachine::v4Default());
      }
    });
  }
}

std::vector<SimAdapter> stormAdapters(MonitorMachine& m) {
  std::vector<SimAdapter> adapters;
  for (int i = 0; i < kThreads; ++i) adapters.push_back(m.addAdapter(u"storm", 1));
  return adapters;
}

TEST(MonitorConcurrency, MtuUpdatesDoNotInterleave) {
  MonitorMachine m;
  const auto adapters = stormAdapters(m);
  auto monitor = monitorMTU(kAfInet, m.ourLuid, m.ports);
  ASSERT_TRUE(monitor);
  storm(m, adapters, nullptr);
  // Settle on one answer: the last update reads the final state, whatever ran before it.
  m.network.setLinkMtu(m.ethernet, 1480);
  m.network.removeRoute(m.ethernet, MonitorMachine::v4Default());
  m.network.addRoute({m.ethernet, 0, MonitorMachine::v4Default(), {}, 0});
  m.network.awaitNotifications();
  EXPECT_EQ(m.network.ipInterface(m.ourLuid, kAfInet)->nlMtu, 1400u);
  monitor->clear();
  EXPECT_EQ(m.network.changeRegistrations(), 0u);
}

TEST(MonitorConcurrency, DebounceUnderAStormAndUnregistrationDuringIt) {
  MonitorMachine m;
  const auto adapters = stormAdapters(m);
  RecordingBinder binder;
  auto monitor = monitorDefaultRoutes(kAfInet, binder, false, m.ourLuid, m.ports);
  ASSERT_TRUE(monitor);
  std::atomic<bool> stop{false};
  std::jthread clockMover = moveClockUntil(m, stop);
  std::jthread changes([&] { storm(m, adapters, &stop); });
  // Unregister in the middle of the storm: this waits for running handlers and the timer.
  std::this_thread::yield();
  monitor->clear();
  const size_t bound = binder.bindings().size();
  stop = true;
  changes.join();
  clockMover.join();
  m.network.awaitNotifications();
  m.clock.advance(10s);
  EXPECT_EQ(binder.bindings().size(), bound);  // nothing after unregistering
  EXPECT_EQ(m.network.changeRegistrations(), 0u);
}

TEST(MonitorConcurrency, DebounceSettlesOnTheFinalRoute) {
  MonitorMachine m;
  const auto adapters = stormAdapters(m);
  RecordingBinder binder;
  auto monitor = monitorDefaultRoutes(kAfInet, binder, false, m.ourLuid, m.ports);
  ASSERT_TRUE(monitor);
  std::atomic<bool> stop{false};
  std::jthread clockMover = moveClockUntil(m, stop);
  storm(m, adapters, nullptr);  // every storm route is gone at the end
  stop = true;
  clockMover.join();
  m.network.awaitNotifications();
  // Move the binding away from Ethernet and back, so the final update is observable.
  m.network.setOperStatus(m.ethernet, OperStatus::kDown);
  m.network.removeRoute(m.ethernet, MonitorMachine::v4Default());
  m.network.awaitNotifications();
  m.clock.advance(3s);  // past any deadline left by the storm and by this change
  binder.awaitLast("v4 0");
  m.network.setOperStatus(m.ethernet, OperStatus::kUp);
  m.network.addRoute({m.ethernet, 0, MonitorMachine::v4Default(), {}, 0});
  m.network.awaitNotifications();
  m.clock.advance(3s);
  binder.awaitLast("v4 1");
  monitor->clear();
  EXPECT_EQ(binder.bindings().back(), "v4 1");
}

}  // namespace
}  // namespace hl
