/*
 * Runs AddressConfigurator against a simulated network and reads the outcome back from that
 * network's tables. A test builds a Machine, parses a config from text, calls configureInterface
 * for one or both address families with the tunnel's LUID, then compares routes, addresses,
 * interface rows, DNS settings or log lines. Several tests run the same steps for hushlink and
 * corelink to pin down where the two agree and where they differ. Injected faults and a clock the
 * test moves by hand drive the boot-time retries, so no real seconds pass.
 */
#include "tunnel/addressconfig.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/sim/sim_network.h"
#include "platform/sim/sim_service_context.h"
#include "tunnelconf/parse.h"
#include "tunnelconf/test_keys.h"

namespace hl {
namespace {

using namespace std::chrono_literals;

// One simulated computer with an Ethernet adapter and the tunnel adapter wg0. Members are
// initialised in the order they are declared: the network, service, clock and log must stay above
// boot and configurator, which are constructed from them, and lines above the log whose callback
// fills it.
struct Machine {
  // The uptime is not the start of clock.now(): the retry test begins at 30 s of uptime, yet
  // expects now() to equal just the seconds waited.
  explicit Machine(Variant variant, std::chrono::milliseconds uptime = 1h)
      : clock(uptime),
        boot(variant, service, clock, log),
        configurator(variant, network, network, clock, log, boot) {
    network.addDefaultEthernet();
    SimAdapter tunnel;
    tunnel.alias = u"wg0";
    tunnel.type = if_type::kPropVirtual;
    luid = network.addAdapter(tunnel).luid;
    // Both families need a row here, because the tests dereference the result of ipInterface()
    // without checking it.
    network.addIpInterface(luid, kAfInet);
    network.addIpInterface(luid, kAfInet6);
  }

  // The body continues the [Interface] section, so interface keys such as Address must come before
  // the first [Peer] in it.
  TunnelConfig config(const std::string& body, Variant variant) {
    auto parsed = ParseTunnelConfig(
        std::string("[Interface]\nPrivateKey = ") + testing::kPrivateKey + "\n" + body, "wg0",
        variant);
    EXPECT_TRUE(parsed) << parsed.error().message();
    return *parsed;
  }

  // Filters out the other adapters' rows but keeps the table's order, so comparisons with the
  // result also check the order of the routes.
  std::vector<std::string> routes(uint16_t family) {
    std::vector<std::string> out;
    const auto table = network.getIpForwardTable2(family);
    for (const RouteRow& r : *table) {
      if (r.interfaceLuid == luid) out.push_back(r.destination.text());
    }
    return out;
  }
  std::vector<std::string> addresses(uint16_t family) {
    std::vector<std::string> out;
    const auto table = network.getUnicastIpAddressTable(family);
    for (const UnicastAddressRow& r : *table) {
      if (r.interfaceLuid == luid) out.push_back(r.address.text());
    }
    return out;
  }

  std::vector<std::string> lines;
  Log log{[this](const LogLine& line) { lines.emplace_back(line.message); }};
  SimNetwork network;
  sim::SimServiceContext service;
  SimClock clock;
  BootTimeStart boot;
  AddressConfigurator configurator;
  uint64_t luid = 0;
};

// Ends after the public key, so a test appends the AllowedIPs line itself. Using it twice gives
// two peer sections with the same key.
const std::string kPeer = "[Peer]\nPublicKey = " + std::string(testing::kPublicKey) + "\n";

// Expected state after both families are configured. A metricZero flag is true when the automatic
// metric is off and the metric is 0; false accepts either of the two being otherwise.
struct ConfigureCase {
  Variant variant;
  std::string body;
  std::vector<std::string> routes4, routes6, addresses4, addresses6;
  bool metricZero4, metricZero6;
};

TEST(ConfigureInterface, AddressesRoutesAndMetricPerProgram) {
  const ConfigureCase cases[] = {
      // Repeated and host-bit routes collapse; hushlink sorts by destination.
      {Variant::kHushlink,
       "Address = 10.0.0.2/24, fd00::2/64\n" + kPeer +
           "AllowedIPs = 10.0.0.1/24, 192.168.0.0/16, 0.0.0.0/0\n" + kPeer +
           "AllowedIPs = 10.0.0.0/24, ::/0",
       {"0.0.0.0/0", "10.0.0.0/24", "192.168.0.0/16"}, {"::/0"}, {"10.0.0.2/24"}, {"fd00::2/64"},
       true, true},
      // An IPv4-only hushlink tunnel gets no IPv6 route and keeps the automatic IPv6 metric.
      {Variant::kHushlink, "Address = 10.0.0.2/32\n" + kPeer + "AllowedIPs = 0.0.0.0/0, ::/0",
       {"0.0.0.0/0"}, {}, {"10.0.0.2/32"}, {}, true, false},
      // corelink installs both families whatever its addresses.
      {Variant::kCorelink, "Address = 10.0.0.2/32\n" + kPeer + "AllowedIPs = 0.0.0.0/0, ::/0",
       {"0.0.0.0/0"}, {"::/0"}, {"10.0.0.2/32"}, {}, true, true},
      // The two halves are no default route for the metric.
      {Variant::kHushlink,
       "Address = 10.0.0.2/32\n" + kPeer + "AllowedIPs = 0.0.0.0/1, 128.0.0.0/1",
       {"0.0.0.0/1", "128.0.0.0/1"}, {}, {"10.0.0.2/32"}, {}, false, false},
      {Variant::kCorelink,
       "Address = 10.0.0.2/32\n" + kPeer + "AllowedIPs = 128.0.0.0/1, 0.0.0.0/1",
       {"128.0.0.0/1", "0.0.0.0/1"}, {}, {"10.0.0.2/32"}, {}, false, false},
  };
  for (const ConfigureCase& c : cases) {
    SCOPED_TRACE(c.body);
    // A new machine for each case keeps rows of the previous one out of the comparison.
    Machine m(c.variant);
    const TunnelConfig config = m.config(c.body, c.variant);
    for (uint16_t family : {kAfInet, kAfInet6}) {
      // The LUID is passed directly, so hushlink runs here without a TUN device too.
      ASSERT_FALSE(m.configurator.configureInterface(family, config, m.luid, nullptr));
    }
    EXPECT_EQ(m.routes(kAfInet), c.routes4);
    EXPECT_EQ(m.routes(kAfInet6), c.routes6);
    EXPECT_EQ(m.addresses(kAfInet), c.addresses4);
    EXPECT_EQ(m.addresses(kAfInet6), c.addresses6);
    const auto row4 = *m.network.ipInterface(m.luid, kAfInet);
    const auto row6 = *m.network.ipInterface(m.luid, kAfInet6);
    EXPECT_EQ(!row4.useAutomaticMetric && row4.metric == 0, c.metricZero4);
    EXPECT_EQ(!row6.useAutomaticMetric && row6.metric == 0, c.metricZero6);
    EXPECT_EQ(row6.routerDiscoveryBehavior, 0u);
    EXPECT_EQ(row6.dadTransmits, 0u);
    // IPv6 ends up the same for both programs; in the IPv4 row corelink has 0 here and hushlink 2,
    // and managed address configuration stays on just for hushlink.
    EXPECT_EQ(row4.routerDiscoveryBehavior, c.variant == Variant::kCorelink ? 0u : 2u);
    EXPECT_EQ(row4.managedAddressConfigurationSupported, c.variant == Variant::kHushlink);
  }
}

TEST(ConfigureInterface, MtuAndDns) {
  for (Variant variant : {Variant::kHushlink, Variant::kCorelink}) {
    Machine m(variant);
    // One DNS line mixes servers and search domains: each address must reach its own family's
    // settings, and the two names become the search list in the order written.
    const TunnelConfig config =
        m.config("MTU = 1280\nDNS = 10.0.0.53, fd00::53, corp.example, lab.example\n", variant);
    ASSERT_FALSE(m.configurator.configureInterface(kAfInet, config, m.luid, nullptr));
    ASSERT_FALSE(m.configurator.configureInterface(kAfInet6, config, m.luid, nullptr));
    EXPECT_EQ(m.network.ipInterface(m.luid, kAfInet)->nlMtu, 1280u);
    EXPECT_EQ(m.network.dns(m.luid, kAfInet).servers, "10.0.0.53");
    EXPECT_EQ(m.network.dns(m.luid, kAfInet6).servers, "fd00::53");
    EXPECT_EQ(m.network.dns(m.luid, kAfInet).searchList, "corp.example,lab.example");
  }
  // corelink's automatic MTU leaves the row's MTU to the system.
  Machine m(Variant::kCorelink);
  ASSERT_FALSE(m.configurator.configureInterface(kAfInet, m.config("", Variant::kCorelink), m.luid,
                                                 nullptr));
  EXPECT_EQ(m.network.ipInterface(m.luid, kAfInet)->nlMtu, 1500u);
}

// Without the newer DNS call there is no search list: corp.example, the first name, becomes the
// adapter's domain, and lab.example appears in neither field.
TEST(ConfigureInterface, OlderSystemsSetDnsTheOldWay) {
  Machine m(Variant::kHushlink);
  m.network.setDnsSettingsAvailable(false);
  ASSERT_FALSE(m.configurator.configureInterface(
      kAfInet, m.config("DNS = 10.0.0.53, corp.example, lab.example\n", Variant::kHushlink), m.luid,
      nullptr));
  const auto dns = m.network.dns(m.luid, kAfInet);
  EXPECT_EQ(dns.servers, "10.0.0.53");
  EXPECT_EQ(dns.searchList, "");
  EXPECT_EQ(dns.domain, "corp.example");
}

TEST(ConfigureInterface, TableOffLeavesRoutesAlone) {
  Machine m(Variant::kHushlink);
  ASSERT_FALSE(m.network.createIpForwardEntry2(
      {m.luid, 0, {*IpAddress::parse("172.16.0.0", false), 12}, IpAddress::v4({0, 0, 0, 0}), 5}));
  const TunnelConfig config =
      m.config("Address = 10.0.0.2/32\nTable = off\n" + kPeer + "AllowedIPs = 0.0.0.0/0",
               Variant::kHushlink);
  ASSERT_FALSE(m.configurator.configureInterface(kAfInet, config, m.luid, nullptr));
  EXPECT_EQ(m.routes(kAfInet), std::vector<std::string>{"172.16.0.0/12"});
  EXPECT_EQ(m.addresses(kAfInet), std::vector<std::string>{"10.0.0.2/32"});
}

TEST(ConfigureInterface, StaleAddressOnADisconnectedAdapterMoves) {
  for (Variant variant : {Variant::kHushlink, Variant::kCorelink}) {
    Machine m(variant);
    SimAdapter old;
    old.alias = u"Old VPN";
    // Cleanup passes over adapters that are up, so the old one has to be down to lose its address.
    old.status = OperStatus::kDown;
    const uint64_t oldLuid = m.network.addAdapter(old).luid;
    m.network.addIpInterface(oldLuid, kAfInet);
    ASSERT_FALSE(m.network.createUnicastIpAddressEntry({oldLuid, {*IpAddress::parse("10.0.0.2", false), 24}}));
    const TunnelConfig config = m.config("Address = 10.0.0.2/24\n", variant);
    ASSERT_FALSE(m.configurator.configureInterface(kAfInet, config, m.luid, nullptr));
    EXPECT_EQ(m.addresses(kAfInet), std::vector<std::string>{"10.0.0.2/24"});
    // Exactly one line: the address is removed once, and the second assignment succeeds.
    EXPECT_EQ(m.lines, std::vector<std::string>{
                           "Cleaning up stale address 10.0.0.2/24 from interface \u2018Old VPN\u2019"});
  }
}

TEST(ConfigureInterface, CleanupMatchingRuleDiffersByProgram) {
  // hushlink wants the same prefix length; corelink only the same address.
  for (Variant variant : {Variant::kHushlink, Variant::kCorelink}) {
    Machine m(variant);
    SimAdapter old;
    old.status = OperStatus::kDown;
    const uint64_t oldLuid = m.network.addAdapter(old).luid;
    m.network.addIpInterface(oldLuid, kAfInet);
    // Same address, but /16 here against /24 in the config. hushlink finds nothing to clean up, so
    // its second try fails as the first did; corelink deletes the entry and succeeds.
    ASSERT_FALSE(m.network.createUnicastIpAddressEntry({oldLuid, {*IpAddress::parse("10.0.0.2", false), 16}}));
    Error error = m.configurator.configureInterface(kAfInet, m.config("Address = 10.0.0.2/24\n", variant),
                                                    m.luid, nullptr);
    if (variant == Variant::kHushlink) {
      EXPECT_TRUE(error.hasCode(win::kObjectAlreadyExists));
      EXPECT_TRUE(m.lines.empty());
    } else {
      EXPECT_FALSE(error);
      EXPECT_EQ(m.lines.size(), 1u);
    }
  }
}

TEST(ConfigureInterface, CorelinkRetriesAtBootOnlyOnNotFound) {
  // A console program: no boot-time start, the first ERROR_NOT_FOUND is returned wrapped.
  {
    // The uptime is 30 s here as in the service case below, so the start as a service is what
    // makes the difference.
    Machine m(Variant::kCorelink, 30s);
    m.network.faults().inject("CreateIpForwardEntry2", 1, win::kNotFound);
    Error error = m.configurator.configureInterface(
        kAfInet, m.config(kPeer + "AllowedIPs = 10.0.0.0/8", Variant::kCorelink), m.luid, nullptr);
    EXPECT_EQ(error.message(), "unable to set routes: Element not found.");
    EXPECT_TRUE(m.lines.empty());
  }
  // Started at boot as a service: retried 1 s apart, at most 16 attempts in all.
  for (int failures : {2, 40}) {
    Machine m(Variant::kCorelink, 30s);
    // Set after Machine has built boot, which works because the service state is looked up later,
    // when the configuration runs.
    m.service.setService(true, uint32_t{kServiceStartReasonAuto});
    // Calls are counted from 1 and each attempt makes one such call, so the first `failures`
    // attempts fail.
    for (int i = 1; i <= failures; ++i) m.network.faults().inject("SetIpInterfaceEntry", i, win::kNotFound);
    const TunnelConfig config = m.config("", Variant::kCorelink);
    // configureInterface blocks on the simulated clock between attempts, so it runs on another
    // thread while this one moves the time.
    auto done = std::async(std::launch::async, [&] {
      return m.configurator.configureInterface(kAfInet, config, m.luid, nullptr);
    });
    while (done.wait_for(0s) != std::future_status::ready) {
      // Jumps straight to the time the worker waits for; the exact check of now() below relies on
      // no extra time being added.
      m.clock.advanceToNextDeadline();
      std::this_thread::yield();
    }
    Error error = done.get();
    // Two failures give min(3, 16) = 3 attempts, 2 log lines and 2 s; forty give min(41, 16) = 16
    // attempts, 15 lines and 15 s. The last attempt is neither logged nor followed by a wait.
    const int attempts = std::min(failures + 1, 16);
    EXPECT_EQ(m.network.faults().calls("SetIpInterfaceEntry"), attempts);
    EXPECT_EQ(m.lines.size(), static_cast<size_t>(attempts - 1));
    EXPECT_EQ(m.lines[0], "Retrying interface configuration after failure because system just "
                          "booted (T+30s): Element not found.");
    EXPECT_EQ(m.clock.now(), 1s * (attempts - 1));
    if (failures < 16) {
      EXPECT_FALSE(error);
    } else {
      // The last attempt may not retry, so its error comes back wrapped, unlike the bare one in
      // the log lines.
      EXPECT_EQ(error.message(), "unable to set metric and MTU: Element not found.");
    }
  }
}

}  // namespace
}  // namespace hl
