/*
 * Drives the watcher against a simulated machine, mostly through whole tunnel runs in RunFixture
 * and once on its own with Destroy called by hand. A typical test starts a run, waits for a log
 * line that shows how far it has come, makes IP interfaces appear and then reads the log or the
 * machine's state. The run proceeds alongside the test, so results are polled for in real time,
 * while the watchdog's minute passes on the simulated clock.
 */
#include "tunnel/interfacewatcher.h"

#include <gtest/gtest.h>

#include "tunnel/run_fixture.h"
#include "tunnel/wireguard_driver.h"
#include "tunnelconf/parse.h"
#include "tunnelconf/test_keys.h"

namespace hl {
namespace {

using testing::RunFixture;
using namespace std::chrono_literals;

// Both families get an address and a default route, so each setup leaves something to find. The
// only DNS server is an IPv4 one, so IPv6 ends up without servers.
const std::string kConfig = std::string("[Interface]\nPrivateKey = ") + testing::kPrivateKey +
                            "\nAddress = 10.0.0.2/24, fd00::2/64\nDNS = 10.0.0.1\n"
                            "[Peer]\nPublicKey = " + testing::kPublicKey +
                            "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 192.0.2.1:51820\n";

// Takes the adapter of type kPropVirtual for the tunnel's. A result of 0 means there is none at
// the moment, which the callers' loops use to keep waiting.
uint64_t tunnelLuid(RunFixture& f) {
  for (const SimAdapter& a : f.machine.network.adapters()) {
    if (a.type == if_type::kPropVirtual) return a.luid;
  }
  return 0;
}

// Waits (in real time) until the tunnel adapter's family is configured.
void awaitAddress(RunFixture& f, uint16_t family, const std::string& address) {
  // At most 2000 sleeps of 1 ms each, so a missing address fails the test after roughly two
  // seconds or somewhat more instead of hanging it.
  for (int i = 0; i < 2000; ++i) {
    const auto table = f.machine.network.getUnicastIpAddressTable(family);
    for (const UnicastAddressRow& row : *table) {
      if (row.address.text() == address) return;
    }
    std::this_thread::sleep_for(1ms);
  }
  // FAIL returns from this helper only; the calling test goes on with its next statement.
  FAIL() << "no " << address;
}

std::string stateOf(RunFixture& f) { return f.machine.text(); }

TEST(InterfaceWatcher, ConfiguresEachFamilyAsItAppearsAndCleansUp) {
  for (Variant variant : {Variant::kHushlink, Variant::kCorelink}) {
    RunFixture f(variant);
    f.start(f.writeConfig(kConfig));
    f.awaitLine("[wg0] Setting interface configuration");
    uint64_t luid = 0;
    while ((luid = tunnelLuid(f)) == 0) std::this_thread::yield();
    // IPv4 appears before the adapter is handed to the watcher or after; both are set up.
    f.machine.network.addIpInterface(luid, kAfInet);
    awaitAddress(f, kAfInet, "10.0.0.2/24");
    f.machine.network.addIpInterface(luid, kAfInet6);
    awaitAddress(f, kAfInet6, "fd00::2/64");
    if (variant == Variant::kCorelink) f.awaitLine("[wg0] Startup complete");
    const std::string running = stateOf(f);
    EXPECT_NE(running.find("  route 0.0.0.0/0 via 0.0.0.0 metric 0"), std::string::npos) << running;
    EXPECT_NE(running.find("  ipv4 dns [10.0.0.1]"), std::string::npos) << running;
    // Enabling the firewall adds four permits in order, so id 4 shows that the last of them is in
    // place.
    EXPECT_NE(running.find("filter id=4"), std::string::npos) << running;

    // Windows re-creates the IPv4 interface: it is set up again.
    f.machine.network.removeIpInterface(luid, kAfInet);
    f.machine.network.addIpInterface(luid, kAfInet);
    awaitAddress(f, kAfInet, "10.0.0.2/24");

    f.signals.raise(ConsoleSignal::kInterrupt);
    f.awaitReturn();
    // Once the run has returned, the machine's text may hold nothing of it: no adapter, address,
    // firewall session or filter.
    const std::string after = stateOf(f);
    EXPECT_EQ(after.find("wg0"), std::string::npos) << after;
    EXPECT_EQ(after.find("10.0.0.2"), std::string::npos) << after;
    EXPECT_EQ(after.find("session"), std::string::npos) << after;
    EXPECT_EQ(after.find("filter"), std::string::npos) << after;
  }
}

// What the machine holds for one adapter: its addresses, routes and DNS servers.
std::string configurationOf(SimMachine& m, uint64_t luid) {
  // The order is fixed, IPv4 before IPv6 and addresses, routes, DNS within each, so one string
  // comparison covers everything and an empty string means nothing is configured.
  std::string out;
  for (uint16_t family : {kAfInet, kAfInet6}) {
    const auto addresses = m.network.getUnicastIpAddressTable(family);
    for (const UnicastAddressRow& row : addresses.value()) {
      if (row.interfaceLuid == luid) out += "address " + row.address.text() + "\n";
    }
    const auto routes = m.network.getIpForwardTable2(family);
    for (const RouteRow& row : routes.value()) {
      if (row.interfaceLuid == luid) out += "route " + row.destination.text() + "\n";
    }
    const std::string servers = m.network.dns(luid, family).servers;
    if (!servers.empty()) out += "dns " + servers + "\n";
  }
  return out;
}

// In a whole run the adapter disappears as well, which could hide configuration that Destroy left
// behind. Here the watcher stands alone and the adapter stays until after the checks.
TEST(InterfaceWatcher, DestroyTakesTheConfigurationOffAnAdapterThatIsStillThere) {
  for (Variant variant : {Variant::kHushlink, Variant::kCorelink}) {
    SimMachine m;
    // With automatic interfaces off, the two added below come after Configure, so the notification
    // handler does the setup and not the replay of stored events.
    m.network.setAutoIpInterfaces(false);
    Log log{[](const LogLine&) {}};
    BootTimeStart bootTimeStart(variant, m.service, m.clock, log);
    AddressConfigurator addresses(variant, m.network, m.network, m.clock, log, bootTimeStart);
    Doorbell doorbell;
    // The three empty functions leave out the firewall, the monitors and the background checks, so
    // only the address configuration is at work.
    auto watcher = interfaceWatcher::watchInterface(
        WatcherContext{variant, m.network, m.clock, log, addresses, {}, {}, {}}, doorbell);
    ASSERT_TRUE(watcher);
    WireGuardDriver driver(m.wireguard, log);
    auto adapter = driver.createAdapter("wg0", "WireGuard", Guid{});
    ASSERT_TRUE(adapter);
    const uint64_t luid = *(*adapter)->luid();
    auto config = ParseTunnelConfig(kConfig, "wg0", variant);
    ASSERT_TRUE(config);
    (*watcher)->Configure(WatchedAdapter{&*config, nullptr, nullptr, adapter->get(), luid});
    m.network.addIpInterface(luid, kAfInet);
    m.network.addIpInterface(luid, kAfInet6);
    const std::string configured =
        "address 10.0.0.2/24\nroute 0.0.0.0/0\ndns 10.0.0.1\naddress fd00::2/64\nroute ::/0\n";
    // Setup need not be finished when addIpInterface returns. The loop ends on a match or after
    // 2000 tries, and the assertion after it then shows any difference.
    for (int i = 0; i < 2000 && configurationOf(m, luid) != configured; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(configurationOf(m, luid), configured);

    (*watcher)->Destroy();
    // If the adapter were gone, the empty configuration checked next would prove nothing about
    // Destroy.
    EXPECT_TRUE(m.network.adapter(luid));
    EXPECT_EQ(configurationOf(m, luid), "");
  }
}

TEST(InterfaceWatcher, CorelinkWatchdogEndsARunWithoutInterfaces) {
  RunFixture f(Variant::kCorelink);
  f.start(f.writeConfig(kConfig));
  f.awaitLine("[wg0] Setting interface configuration");
  // The watchdog is the only thing waiting for a time on the sim clock once Configure armed it.
  while (!f.machine.clock.advanceToNextDeadline()) std::this_thread::sleep_for(1ms);
  f.awaitReturn();
  // A single advance takes the clock from 0 to the deadline Configure set, so the run ended on the
  // watchdog's 60 seconds.
  EXPECT_EQ(f.machine.clock.now(), 60s);
  const auto lines = f.lines();
  // The run logs one more line after its error, so the error is the last but one.
  EXPECT_EQ(lines[lines.size() - 2],
            "[wg0] Unable to create network adapter: TCP/IP interface for adapter did not appear "
            "after one minute");
}

TEST(InterfaceWatcher, ConfigurationFailureEndsTheRunWithTheWatchersCode) {
  // The same failing call is reported as code 9 in hushlink and 10 in corelink, hence the
  // different texts; corelink's error also names the step that failed.
  const std::pair<Variant, std::string> cases[] = {
      {Variant::kHushlink,
       "[wg0] Unable to set interface addresses, routes, dns, and/or interface settings: Access is "
       "denied."},
      {Variant::kCorelink,
       "[wg0] Unable to configure adapter network settings: unable to set ips: Access is denied."},
  };
  for (const auto& [variant, line] : cases) {
    RunFixture f(variant);
    // Windows error 5 is "Access is denied.", the end of both expected lines.
    f.scenario("fail CreateUnicastIpAddressEntry 5");
    f.start(f.writeConfig(kConfig));
    f.awaitLine("[wg0] Setting interface configuration");
    uint64_t luid = 0;
    while ((luid = tunnelLuid(f)) == 0) std::this_thread::yield();
    // One family is enough: its failed setup puts an error on the queue, and that ends the run.
    f.machine.network.addIpInterface(luid, kAfInet);
    f.awaitReturn();
    const auto lines = f.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << lines[lines.size() - 2];
    EXPECT_EQ(stateOf(f).find("wg0"), std::string::npos);
  }
}

TEST(InterfaceWatcher, CorelinkReinitialisesADownAdapter) {
  RunFixture f(Variant::kCorelink);
  f.start(f.writeConfig(kConfig));
  f.awaitLine("[wg0] Setting interface configuration");
  uint64_t luid = 0;
  while ((luid = tunnelLuid(f)) == 0) std::this_thread::yield();
  f.machine.network.addIpInterface(luid, kAfInet);
  f.awaitLine("[wg0] Startup complete");
  // The driver took the adapter down; the next appearance of an interface brings it back.
  f.scenario("fail WireGuardSetConfiguration 87");
  {
    auto adapters = f.machine.wireguard.adapters();
    // With exactly one adapter, index 0 below is sure to be the tunnel's.
    ASSERT_EQ(adapters.size(), 1u);
  }
  f.machine.wireguard.setAllAdaptersDown();
  // Taking the adapter down triggers nothing by itself; the watcher looks at its state only when
  // an interface is added for it.
  f.machine.network.addIpInterface(luid, kAfInet6);
  f.awaitLine("[wg0] Reinitializing adapter configuration");
  f.awaitLine("[wg0] Unable to set device configuration: The parameter is incorrect.");
  // The failure line is logged before the watcher calls setState, so the adapter may still be down
  // at this point.
  for (int i = 0; i < 2000; ++i) {
    if (f.machine.wireguard.adapters()[0].state == WireGuardAdapterState::kUp) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(f.machine.wireguard.adapters()[0].state, WireGuardAdapterState::kUp);
  f.signals.raise(ConsoleSignal::kInterrupt);
  f.awaitReturn();
}

TEST(InterfaceWatcher, NotificationStormsRaceWithConfigureAndDestroy) {
  for (int round = 0; round < 10; ++round) {
    // Even rounds run hushlink and odd ones corelink, five of each.
    RunFixture f(round % 2 == 0 ? Variant::kHushlink : Variant::kCorelink);
    f.start(f.writeConfig(kConfig));
    // The storm starts before the test knows of any adapter, so its events can fall before, during
    // or after Configure.
    std::jthread storm([&f](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const uint64_t luid = tunnelLuid(f);
        // Spins while there is no adapter, both before the run creates it and after the run has
        // removed it.
        if (luid == 0) continue;
        f.machine.network.addIpInterface(luid, kAfInet);
        f.machine.network.addIpInterface(luid, kAfInet6);
        f.machine.network.removeIpInterface(luid, kAfInet);
        f.machine.network.removeIpInterface(luid, kAfInet6);
      }
    });
    f.awaitLine("[wg0] Setting interface configuration");
    f.signals.raise(ConsoleSignal::kTerminate);
    f.awaitReturn();
    // Stopped only after the run has returned, so Destroy has to work while notifications keep
    // coming. The join then makes sure nothing changes the machine while its state is read.
    storm.request_stop();
    storm.join();
    const std::string after = stateOf(f);
    EXPECT_EQ(after.find("wg0"), std::string::npos) << after;
    EXPECT_EQ(after.find("filter"), std::string::npos) << after;
  }
}

}  // namespace
}  // namespace hl
