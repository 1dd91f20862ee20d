#include "tunnel/mtumonitor.h"

#include <gtest/gtest.h>

#include "tunnel/monitor_test_machine.h"

namespace hl {
namespace {

using testing::MonitorMachine;

TEST(MtuMonitor, AdapterMtuFollowsTheDefaultInterface) {
  struct Case {
    uint16_t family;
    uint32_t linkMtu;
    uint32_t expected;
  } cases[] = {
      {kAfInet, 1500, 1420}, {kAfInet6, 1500, 1420}, {kAfInet6, 1340, 1280},
      {kAfInet, 1340, 1260}, {kAfInet, 600, 576},    {kAfInet, 40, 576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.family) + " " + std::to_string(c.linkMtu));
    MonitorMachine m;
    m.network.setLinkMtu(m.ethernet, c.linkMtu);
    auto monitor = monitorMTU(c.family, m.ourLuid, m.ports);
    ASSERT_TRUE(monitor) << monitor.error().message();
    EXPECT_EQ(monitor->size(), 2u);
    EXPECT_EQ(m.network.ipInterface(m.ourLuid, c.family)->nlMtu, c.expected);
    const uint16_t other = c.family == kAfInet ? kAfInet6 : kAfInet;
    EXPECT_EQ(m.network.ipInterface(m.ourLuid, other)->nlMtu, 65535u);  // the other family's own
    EXPECT_TRUE(m.lines().empty());
  }
}

TEST(MtuMonitor, WritesOnlyWhenTheDefaultInterfaceMtuChanges) {
  MonitorMachine m;
  auto monitor = monitorMTU(kAfInet, m.ourLuid, m.ports);
  ASSERT_TRUE(monitor);
  ASSERT_EQ(m.network.faults().calls("SetIpInterfaceEntry"), 1);

  // The route comes back on the same interface with the same MTU: nothing is written.
  m.network.removeRoute(m.ethernet, MonitorMachine::v4Default());
  m.network.addRoute({m.ethernet, 0, MonitorMachine::v4Default(), {}, 0});
  m.network.awaitNotifications();
  EXPECT_EQ(m.network.faults().calls("SetIpInterfaceEntry"), 1);

  // A non-default route change runs no update, even though the link MTU has changed.
  m.network.setLinkMtu(m.ethernet, 1400);
  m.network.addRoute({m.ethernet, 0, {*IpAddress::parseV4("10.1.0.0"), 16}, {}, 0});
  m.network.awaitNotifications();
  EXPECT_EQ(m.network.ipInterface(m.ourLuid, kAfInet)->nlMtu, 1420u);

  // A default route on a new interface with another MTU: written once.
  const SimAdapter wifi = m.addAdapter(u"Wi-Fi", 5, 1300);
  m.network.addRoute({wifi.luid, 0, MonitorMachine::v4Default(), {}, 0});
  m.network.awaitNotifications();
  EXPECT_EQ(m.network.ipInterface(m.ourLuid, kAfInet)->nlMtu, 1220u);
  EXPECT_EQ(m.network.faults().calls("SetIpInterfaceEntry"), 2);

  // No default route besides the tunnel's own: nothing is written, the adapter keeps its MTU.
  m.network.removeRoute(m.ethernet, MonitorMachine::v4Default());
  m.network.removeRoute(wifi.luid, MonitorMachine::v4Default());
  m.network.awaitNotifications();
  EXPECT_EQ(m.network.ipInterface(m.ourLuid, kAfInet)->nlMtu, 1220u);
  EXPECT_EQ(m.network.faults().calls("SetIpInterfaceEntry"), 2);
  monitor->clear();
  EXPECT_EQ(m.network.changeRegistrations(), 0u);
}

TEST(MtuMonitor, CreationFailuresLeaveNothingRegistered) {
  // Reading the Ethernet rows while choosing may fail without failing the update (the row is
  // skipped); the calls that count are the chosen interface's MTU and our own row.
  const std::pair<const char*, int> failures[] = {
      {"GetIpForwardTable2", 1}, {"GetIfEntry2", 2},        {"GetIpInterfaceEntry", 2},
      {"SetIpInterfaceEntry", 1}, {"NotifyRouteChange2", 1}, {"NotifyIpInterfaceChange", 1}};
  for (const auto& [operation, nth] : failures) {
    SCOPED_TRACE(operation);
    MonitorMachine m;
    m.network.faults().inject(operation, nth, win::kNotEnoughMemory);
    auto monitor = monitorMTU(kAfInet, m.ourLuid, m.ports);
    ASSERT_FALSE(monitor);
    EXPECT_TRUE(monitor.error().hasCode(win::kNotEnoughMemory));
    EXPECT_EQ(m.network.changeRegistrations(), 0u);
  }
}

}  // namespace
}  // namespace hl
