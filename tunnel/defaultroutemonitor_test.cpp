/*
 * Checks how the monitor chooses a route, binds the socket and times bursts, on a simulated
 * machine whose routes, adapters and clock the tests change by hand. The first tests call
 * hasDefaultRoute and bindSocketRoute directly and pass in the last-interface state themselves;
 * the later ones let monitorDefaultRoutes keep that state and drive it through route changes. The
 * recorded bindings are the main evidence, and some tests compare the machine's log lines as well.
 */
#include "tunnel/defaultroutemonitor.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "tunnel/monitor_test_machine.h"

namespace hl {
namespace {

using namespace std::chrono_literals;
using testing::MonitorMachine;
using testing::RecordingBinder;

std::vector<TunnelPeer> peersWith(std::vector<std::vector<std::string>> allowed) {
  std::vector<TunnelPeer> peers;
  for (const auto& prefixes : allowed) {
    TunnelPeer peer;
    for (const std::string& text : prefixes) {
      const size_t slash = text.find('/');
      peer.allowedIPs.push_back({*IpAddress::parse(text.substr(0, slash), false),
                                 static_cast<uint8_t>(std::stoi(text.substr(slash + 1)))});
    }
    peers.push_back(peer);
  }
  return peers;
}

// Each row is asked for both families, so a claim on one must not count for the other.
TEST(DefaultRouteMonitor, PeersClaimTheWholeFamily) {
  struct Case {
    std::vector<std::vector<std::string>> allowed;
    bool v4, v6;
  } cases[] = {
      {{{"0.0.0.0/0"}}, true, false},
      {{{"::/0"}}, false, true},
      {{{"0.0.0.0/1", "128.0.0.0/1"}}, true, false},
      {{{"0.0.0.0/1"}, {"10.0.0.0/8", "128.0.0.0/1"}}, true, false},  // halves in two peers
      {{{"0.0.0.0/1"}}, false, false},
      {{{"0.0.0.1/0"}}, false, false},  // compared exactly, host bits included
      {{{"::/1"}, {"8000::/1"}}, false, true},
      {{{"8000::/1"}}, false, false},
      {{}, false, false},
  };
  for (const Case& c : cases) {
    const auto peers = peersWith(c.allowed);
    EXPECT_EQ(hasDefaultRoute(kAfInet, peers), c.v4) << ::testing::PrintToString(c.allowed);
    EXPECT_EQ(hasDefaultRoute(kAfInet6, peers), c.v6) << ::testing::PrintToString(c.allowed);
    // The unspecified family is claimed by none of the rows, not even by those with a /0 prefix.
    EXPECT_FALSE(hasDefaultRoute(kAfUnspec, peers));
  }
}

// Costs are route metric plus interface metric. In the first row both adapters cost 25 (0 + 25 and
// 5 + 20), so the earlier route stays; in the second Wi-Fi costs 5 + 10 = 15 and wins.
TEST(DefaultRouteMonitor, BindsToTheCheapestDefaultRouteOutsideTheTunnel) {
  // Ethernet (index 1) has route metric 0 and interface metric 25 in both families.
  struct Case {
    const char* name;
    uint32_t wifiMetric;       // interface metric of a second adapter (index 3)
    uint32_t wifiRouteMetric;  // its default route; none when wifiMetric is 0
    uint32_t ethernetRouteMetric;
    bool ethernetDown;
    // The flag alone does not blackhole: the last row sets it and still expects a plain binding to
    // Ethernet.
    bool blackholeWhenLoop;
    // The expected record without its family: the interface index, 0 when no route qualifies, then
    // "blackhole" if sends are to be discarded.
    std::string binding;
  } cases[] = {
      {"equal cost: the first row", 20, 5, 0, false, false, "1"},
      {"lower sum wins", 10, 5, 0, false, false, "3"},
      {"a down interface is skipped", 20, 5, 0, true, false, "3"},
      // 0xFFFFFFF0 + 25 wraps to 9 in 32 bits, which would beat 20 + 5.
      {"an overflowing sum ranks after every sum that fits", 20, 5, 0xFFFFFFF0, false, false, "3"},
      {"only the tunnel's own route left", 0, 0, 0, true, false, "0"},
      {"blackhole when no way out is left", 0, 0, 0, true, true, "0 blackhole"},
      {"no blackhole while a way out remains", 0, 0, 0, false, true, "1"},
  };
  for (uint16_t family : {kAfInet, kAfInet6}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (family == kAfInet ? " v4" : " v6"));
      MonitorMachine m;
      // The machine starts with an Ethernet default route; it is replaced so that its metric comes
      // from the row.
      m.network.removeRoute(m.ethernet, MonitorMachine::defaultOf(family));
      m.network.addRoute({m.ethernet, 0, MonitorMachine::defaultOf(family), {}, c.ethernetRouteMetric});
      if (c.wifiMetric != 0) {
        const SimAdapter wifi = m.addAdapter(u"Wi-Fi", c.wifiMetric);
        // The table names Wi-Fi by its index, so a "3" means Wi-Fi only while the new adapter gets
        // that number.
        ASSERT_EQ(wifi.index, 3u);
        m.network.addRoute({wifi.luid, 0, MonitorMachine::defaultOf(family), {}, c.wifiRouteMetric});
      }
      if (c.ethernetDown) m.network.setOperStatus(m.ethernet, OperStatus::kDown);
      RecordingBinder binder;
      // The start values must match no possible answer. Index UINT32_MAX differs even from the {0,
      // 0} given when no route is left, so the rows that expect "0" also bind on the first call.
      uint64_t lastLuid = 0;
      uint32_t lastIndex = UINT32_MAX;
      const char* v = family == kAfInet ? "v4" : "v6";
      // An Error is true when it holds a failure, so ASSERT_FALSE demands success.
      ASSERT_FALSE(bindSocketRoute(family, binder, m.ourLuid, lastLuid, lastIndex,
                                   c.blackholeWhenLoop, m.ports));
      EXPECT_EQ(binder.bindings(), std::vector<std::string>{std::string(v) + " " + c.binding});
      const bool blackhole = c.binding.ends_with("blackhole");
      // The log line carries only the index: "0 blackhole" is cut at the space to "0", while "3"
      // has no space and is taken whole.
      EXPECT_EQ(m.lines(), std::vector<std::string>{"Binding " + std::string(v) +
                                                    " socket to interface " +
                                                    c.binding.substr(0, c.binding.find(' ')) +
                                                    " (blackhole=" + boolText(blackhole) + ")"});
      // The same answer again binds and logs nothing.
      ASSERT_FALSE(bindSocketRoute(family, binder, m.ourLuid, lastLuid, lastIndex,
                                   c.blackholeWhenLoop, m.ports));
      EXPECT_EQ(binder.bindings().size(), 1u);
      EXPECT_EQ(m.lines().size(), 1u);
    }
  }
}

// The second call reports success although the socket was never bound, because the interface is
// already remembered and the binder is not asked again.
TEST(DefaultRouteMonitor, AFailedBindingIsNotRetriedForTheSameInterface) {
  MonitorMachine m;
  class FailingBinder final : public SocketBinder {
   public:
    int calls = 0;
    Error bindToInterface(IpFamily, uint32_t, bool) override {
      ++calls;
      return Error::system(win::kAccessDenied);
    }
  } binder;
  uint64_t lastLuid = 0;
  uint32_t lastIndex = UINT32_MAX;
  EXPECT_TRUE(bindSocketRoute(kAfInet, binder, m.ourLuid, lastLuid, lastIndex, false, m.ports)
                  .hasCode(win::kAccessDenied));
  EXPECT_FALSE(bindSocketRoute(kAfInet, binder, m.ourLuid, lastLuid, lastIndex, false, m.ports));
  EXPECT_EQ(binder.calls, 1);
  EXPECT_EQ(lastLuid, m.ethernet);
  EXPECT_EQ(lastIndex, 1u);
}

// Whichever call fails, the registration made by the other one must not stay behind.
TEST(DefaultRouteMonitor, CreationFailuresLeaveNothingRegistered) {
  for (const char* operation : {"GetIpForwardTable2", "NotifyRouteChange2", "NotifyIpInterfaceChange"}) {
    SCOPED_TRACE(operation);
    MonitorMachine m;
    RecordingBinder binder;
    m.network.faults().inject(operation, 1, win::kNotEnoughMemory);
    auto monitor = monitorDefaultRoutes(kAfInet, binder, false, m.ourLuid, m.ports);
    ASSERT_FALSE(monitor);
    EXPECT_TRUE(monitor.error().hasCode(win::kNotEnoughMemory));
    EXPECT_EQ(m.network.changeRegistrations(), 0u);
    // The route table is read before the first binding, so its failure leaves nothing bound. Both
    // registrations come after that binding, which therefore stays recorded when one of them
    // fails. The std::string makes this a comparison of text and not of pointers.
    EXPECT_EQ(binder.bindings().size(), operation == std::string("GetIpForwardTable2") ? 0u : 1u);
  }
}

// Every step of the test moves the simulated clock by hand; notifications are awaited, so each
// bump has happened before time moves on.
TEST(DefaultRouteMonitor, BurstsBindOnceWhenTheyEndAndOnceAfterTwoSeconds) {
  MonitorMachine m;
  // With metric 5 Wi-Fi would beat Ethernet's 25, but it has no default route yet, so the first
  // binding goes to Ethernet.
  const SimAdapter wifi = m.addAdapter(u"Wi-Fi", 5);
  const SimAdapter filler = m.addAdapter(u"Filler", 1000);  // its route never wins
  RecordingBinder binder;
  auto monitor = monitorDefaultRoutes(kAfInet, binder, false, m.ourLuid, m.ports);
  ASSERT_TRUE(monitor) << monitor.error().message();
  ASSERT_EQ(monitor->size(), 2u);
  EXPECT_EQ(binder.bindings(), std::vector<std::string>{"v4 1"});  // bound at once

  const auto change = [&](auto&& what) {
    what();
    m.network.awaitNotifications();
  };
  // Even steps add the filler's default route and odd steps remove it, so the steps must run in
  // order for each to be a real change. Each one prolongs the burst without altering the best
  // route.
  const auto toggleFiller = [&](int step) {
    change([&] {
      if (step % 2 == 0) {
        m.network.addRoute({filler.luid, 0, MonitorMachine::v4Default(), {}, 0});
      } else {
        m.network.removeRoute(filler.luid, MonitorMachine::v4Default());
      }
    });
  };

  // t=0: Wi-Fi becomes the best default route; changes follow every 100 ms.
  change([&] { m.network.addRoute({wifi.luid, 0, MonitorMachine::v4Default(), {}, 0}); });
  // The changes are 100 ms apart, less than the 150 ms of quiet that end a burst, so each one
  // moves the timer's deadline on before it is reached.
  for (int step = 0; step < 20; ++step) {
    m.clock.advance(100ms);
    toggleFiller(step);
  }
  // t=2000: exactly 2 s into the burst, and every timer deadline is still ahead.
  EXPECT_EQ(binder.bindings(), std::vector<std::string>{"v4 1"});
  // The change at t=2000 set the deadline to t=2150, so this advance fires no timer. The binding
  // comes from the next change and is complete once its notification has been delivered.
  m.clock.advance(100ms);
  toggleFiller(20);  // t=2100: more than 2 s, the change itself binds
  EXPECT_EQ(binder.bindings(), (std::vector<std::string>{"v4 1", "v4 3"}));

  // A new burst: Ethernet wins again at t=2200, one more change at t=2300.
  m.clock.advance(100ms);
  // The filler's route is still there from step 20, but at a cost of 1000 it loses to Ethernet's
  // 25.
  change([&] { m.network.removeRoute(wifi.luid, MonitorMachine::v4Default()); });
  m.clock.advance(100ms);
  toggleFiller(21);
  // The last change was at t=2300, so the deadline is t=2450 and this stops one millisecond short
  // of it.
  m.clock.advance(149ms);
  EXPECT_EQ(binder.bindings().size(), 2u);
  m.clock.advance(1ms);  // 150 ms after the last change
  // The timer binds on its own thread, so the test has to wait for the binding before it compares.
  binder.awaitCount(3);
  EXPECT_EQ(binder.bindings(), (std::vector<std::string>{"v4 1", "v4 3", "v4 1"}));
  const auto lines = m.lines();
  // Once for the binding at creation and once for the end of the second burst.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       std::string("Binding v4 socket to interface 1 (blackhole=false)")),
            2);
  monitor->clear();  // unregisters, and joins the timer
  EXPECT_EQ(m.network.changeRegistrations(), 0u);
  // With the timer joined no further binding can arrive, so this count is final.
  EXPECT_EQ(binder.bindings().size(), 3u);
}

// Only default routes count: adding and removing a /16 must neither bind nor arm the burst timer.
TEST(DefaultRouteMonitor, AChangeOfAnotherRouteBindsNothing) {
  MonitorMachine m;
  RecordingBinder binder;
  auto monitor = monitorDefaultRoutes(kAfInet, binder, false, m.ourLuid, m.ports);
  ASSERT_TRUE(monitor);
  // Without this wait the timer thread might not have reached the clock yet, and a later look at
  // the deadlines would prove nothing.
  m.clock.awaitWaiters(1);  // the burst timer, disarmed
  // Were an update to run, Ethernet being down would move the binding to index 0.
  m.network.setOperStatus(m.ethernet, OperStatus::kDown);
  m.network.addRoute({m.ethernet, 0, {*IpAddress::parseV4("10.1.0.0"), 16}, {}, 0});
  m.network.removeRoute(m.ethernet, {*IpAddress::parseV4("10.1.0.0"), 16});
  m.network.awaitNotifications();
  EXPECT_FALSE(m.clock.advanceToNextDeadline());  // no burst timer armed
  // Time passes and the timer is joined before the bindings are read, so even a late update would
  // show up in the list.
  m.clock.advance(10s);
  monitor->clear();
  EXPECT_EQ(binder.bindings(), std::vector<std::string>{"v4 1"});
}

}  // namespace
}  // namespace hl
