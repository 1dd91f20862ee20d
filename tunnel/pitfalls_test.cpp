/*
 * Runs the checks against a simulated machine and compares the exact log lines. PitfallMachine
 * wires simulated services, files and network into PitfallPorts; a test prepares their state, may
 * inject a fault, then calls evaluate, which finishes the background work before it reads the log.
 * Malformed module lists skip the machine and go straight to findNetKvmPath, since they are built
 * byte by byte.
 */
#include "tunnel/pitfalls.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/sim/sim_services.h"
#include "platform/sim/sim_system_files.h"
#include "tunnel/monitor_test_machine.h"

namespace hl {
namespace {

using testing::MonitorMachine;

constexpr const char* kNetKvm = R"(\SystemRoot\System32\drivers\netkvm.sys)";
constexpr const char* kNetKvmWarning =
    "Warning: the VirtIO network driver (NetKVM) is out of date and may cause known problems; "
    "please update to v100.85.104.20800 or later";

// The parameters are 64 bits wide so that the shifts lose nothing; each part must stay below 65536
// or it spills into its neighbour.
constexpr uint64_t version(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  return a << 48 | b << 32 | c << 16 | d;
}

struct PitfallMachine : MonitorMachine {
  // Must stay the first member here: services and files are built from it, and members are
  // initialized in order of declaration.
  SimFaults faults;
  SimServices services{faults};
  SimSystemFiles files{faults};
  // One simulation can fill two ports: files answers both the module query and the version calls,
  // network both IpHelper and IpConfig.
  PitfallPorts pitfallPorts{services, files, files, network, network, log};

  // Runs the checks on their background tasks and waits for them.
  std::vector<std::string> evaluate(const std::function<void(PitfallChecks&)>& start) {
    {
      // The inner block ends the life of checks, and its destructor joins the tasks. Reading the
      // lines any earlier would race with them.
      PitfallChecks checks(pitfallPorts);
      start(checks);
    }
    return lines();
  }
  std::vector<std::string> evaluateStatic() {
    return evaluate([](PitfallChecks& c) { c.evaluateStaticPitfalls(); });
  }
};

TEST(Pitfalls, DnsCacheService) {
  // The first two cases warn, the second proving that quotes and backslashes in the display name
  // are escaped. The other start types stay silent, as does a failure at each of the three calls
  // on the way to the configuration.
  struct Case {
    uint32_t startType;
    std::string displayName;
    const char* failing;  // a call that fails, or null
    std::vector<std::string> lines;
  } cases[] = {
      {service_start::kDisabled, "DNS Client", nullptr,
       {R"(Warning: the "DNS Client" (dnscache) service is disabled; please re-enable it)"}},
      {service_start::kDisabled, "DNS \"Client\"\\", nullptr,
       {R"(Warning: the "DNS \"Client\"\\" (dnscache) service is disabled; please re-enable it)"}},
      {service_start::kDemand, "DNS Client", nullptr, {}},
      {service_start::kAuto, "DNS Client", nullptr, {}},
      {service_start::kDisabled, "DNS Client", "OpenSCManager", {}},
      {service_start::kDisabled, "DNS Client", "OpenService", {}},
      {service_start::kDisabled, "DNS Client", "QueryServiceConfig", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.displayName + " " + std::to_string(c.startType));
    PitfallMachine m;
    // The name is registered with capitals while the check asks for "dnscache", so the lookup has
    // to ignore case.
    m.services.setService("DnsCache", {c.startType, c.displayName});
    if (c.failing) m.faults.inject(c.failing, 1, win::kAccessDenied);
    EXPECT_EQ(m.evaluateStatic(), c.lines);
    // Handles must be closed on the early returns too, so this is checked for the failing cases as
    // well.
    EXPECT_EQ(m.services.openHandles(), 0);
  }
}

TEST(Pitfalls, VirtioDriverVersion) {
  struct Case {
    const char* moduleName;  // none: no NetKVM loaded
    std::optional<uint64_t> version;
    bool warns;
  } cases[] = {
      {nullptr, std::nullopt, false},
      {"netkvm.sys", version(100, 85, 104, 20799), true},
      {"NetKVM.SYS", version(100, 85, 104, 20799), true},
      {"netkvm.sys", version(100, 85, 104, 20800), false},
      {"netkvm.sys", version(101, 0, 0, 0), false},
      {"netkvm.sys", version(40, 0, 0, 0), true},
      {"netkvm.sys", version(39, 65535, 65535, 65535), false},
      {"netkvm.sys", std::nullopt, false},  // no version resource
      {"netkvm.sys.bak", version(50, 0, 0, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moduleName ? c.moduleName : "none");
    PitfallMachine m;
    if (c.moduleName) {
      const std::string path = std::string(R"(\SystemRoot\System32\drivers\)") + c.moduleName;
      m.files.addModule(path);
      // The version is filed under the prefixed path, so a check that asked for the bare module
      // path would not find it.
      if (c.version) m.files.setFileVersion(R"(\\?\GLOBALROOT)" + path, *c.version);
    }
    EXPECT_EQ(m.evaluateStatic(),
              c.warns ? std::vector<std::string>{kNetKvmWarning} : std::vector<std::string>{});
  }
}

TEST(Pitfalls, ModuleListLongerThanTheFirstBufferIsAskedForAgain) {
  PitfallMachine m;
  // With netkvm.sys there are 501 records, or 8 + 501 * 296 = 148304 bytes, more than the first
  // buffer of 131072.
  for (int i = 0; i < 500; ++i) m.files.addModule(R"(\SystemRoot\System32\drivers\d)" + std::to_string(i) + ".sys");
  // Added last, so that a list cut to the first buffer's size would miss it.
  m.files.addModule(kNetKvm);
  m.files.setFileVersion(std::string(R"(\\?\GLOBALROOT)") + kNetKvm, version(100, 85, 104, 1));
  EXPECT_EQ(m.evaluateStatic(), std::vector<std::string>{kNetKvmWarning});
  // One query learns the size and the second succeeds with it.
  EXPECT_EQ(m.faults.calls("NtQuerySystemInformation"), 2);
}

TEST(Pitfalls, OnlyTheFirstNetKvmModuleIsLookedAt) {
  PitfallMachine m;
  const std::string second = R"(\SystemRoot\System32\DriverStore\netkvm.sys)";
  m.files.addModule(kNetKvm);
  m.files.addModule(second);
  m.files.setFileVersion(std::string(R"(\\?\GLOBALROOT)") + kNetKvm, version(100, 85, 104, 20800));
  // This version lies in the affected range, so a search that went on to the second module would
  // warn.
  m.files.setFileVersion(R"(\\?\GLOBALROOT)" + second, version(100, 0, 0, 0));
  EXPECT_TRUE(m.evaluateStatic().empty());
}

// Builds a module list in the query's layout, for lists a system should never return.
std::vector<uint8_t> moduleList(uint32_t count, size_t records, const std::string& path,
                                uint16_t nameOffset, size_t size = 0) {
  // Zero filling ends each shorter path with a zero byte.
  std::vector<uint8_t> bytes(8 + 296 * records, 0);
  std::memcpy(bytes.data(), &count, 4);
  for (size_t i = 0; i < records; ++i) {
    uint8_t* record = bytes.data() + 8 + 296 * i;
    std::memcpy(record + 38, &nameOffset, 2);
    // Copies at most the field's 256 bytes; a path of just that length leaves no zero byte behind
    // it.
    std::memcpy(record + 40, path.data(), std::min<size_t>(path.size(), 256));
  }
  // A size other than 0 cuts the list at that byte, even inside a record; 0 keeps it whole.
  if (size != 0) bytes.resize(size);
  return bytes;
}

TEST(Pitfalls, MalformedModuleListsAreReadWithinTheirBounds) {
  const std::string path = kNetKvm;
  // The position just after the last backslash, here 29 in a path of 39 characters.
  const uint16_t offset = static_cast<uint16_t>(path.rfind('\\') + 1);
  // A full path that fills all 256 bytes, without its zero byte.
  const std::string longPath = std::string(R"(\)") + std::string(245, 'x') + "netkvm.sys";
  // The cut list has 8 + 296 + 295 bytes, so only one of its two announced records counts as
  // present. Offsets 300 and 39 both lie outside the 39-character path and make the record be
  // skipped.
  struct Case {
    const char* name;
    std::vector<uint8_t> list;
    std::optional<std::string> found;
  } cases[] = {
      {"well formed", moduleList(1, 1, path, offset), path},
      {"empty", {}, std::nullopt},
      {"count only", moduleList(1, 0, path, offset, 4), std::nullopt},
      {"count above the records present", moduleList(1000, 1, path, offset), path},
      {"last record cut short", moduleList(2, 2, "other", 0, 8 + 296 + 295), std::nullopt},
      {"name offset past the path", moduleList(1, 1, path, 300), std::nullopt},
      {"name offset at the zero byte", moduleList(1, 1, path, static_cast<uint16_t>(path.size())), std::nullopt},
      {"path without its zero byte", moduleList(1, 1, longPath, 246), longPath},
      {"zero count", moduleList(0, 1, path, offset), std::nullopt},
  };
  // Guards the case above: a path of another length would no longer test the missing zero byte.
  ASSERT_EQ(longPath.size(), 256u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findNetKvmPath(c.list), c.found);
  }
}

TEST(Pitfalls, ModuleListFailuresStaySilent) {
  PitfallMachine m;
  m.files.addModule(kNetKvm);
  m.files.setFileVersion(std::string(R"(\\?\GLOBALROOT)") + kNetKvm, version(100, 85, 104, 1));
  // A status other than the length mismatch must end the query without a retry.
  m.faults.inject("NtQuerySystemInformation", 1, 0xC0000022);  // STATUS_ACCESS_DENIED
  EXPECT_TRUE(m.evaluateStatic().empty());
  for (const char* call : {"GetFileVersionInfoSize", "GetFileVersionInfo", "VerQueryValue"}) {
    // A new machine for each call keeps one injected fault from affecting the next round.
    PitfallMachine other;
    other.files.addModule(kNetKvm);
    // This version would warn, so silence can only come from the failing call.
    other.files.setFileVersion(std::string(R"(\\?\GLOBALROOT)") + kNetKvm, version(100, 85, 104, 1));
    other.faults.inject(call, 1, win::kAccessDenied);
    EXPECT_TRUE(other.evaluateStatic().empty()) << call;
  }
}

// The walk over the routes to each peer's endpoint: Ethernet (index 1, interface metric 25) holds
// the default routes; the tunnel's own default routes (interface metric 0) win over them.
TEST(Pitfalls, ForwardingInterfaceUnderTheTunnelRoute) {
  struct Case {
    const char* name;
    uint16_t family;
    std::vector<std::string> endpoints;
    bool forwarding, weakHostSend;
    std::vector<std::pair<const char*, uint8_t>> ethernetRoutes;  // besides the default route
    size_t warnings;
  } cases[] = {
      {"forwarding", kAfInet, {"192.0.2.1"}, true, false, {}, 1},
      {"weak host send", kAfInet, {"192.0.2.1"}, false, true, {}, 1},
      {"neither", kAfInet, {"192.0.2.1"}, false, false, {}, 0},
      {"a more specific route outside the tunnel", kAfInet, {"192.0.2.1"}, true, false,
       {{"192.0.2.0", 24}}, 0},
      {"a more specific route that does not hold the endpoint", kAfInet, {"192.0.2.1"}, true,
       false, {{"198.51.100.0", 24}}, 1},
      {"two endpoints over one interface: named once", kAfInet, {"192.0.2.1", "203.0.113.7"},
       true, false, {}, 1},
      {"an IPv4 endpoint is not checked in the IPv6 table", kAfInet6, {"192.0.2.1"}, true, true,
       {}, 0},
      {"IPv6 endpoint", kAfInet6, {"2001:db8::1"}, true, false, {}, 1},
      {"an IPv4-mapped endpoint counts as IPv6", kAfInet6, {"::ffff:192.0.2.1"}, true, false, {}, 1},
      {"host names are skipped", kAfInet, {"vpn.example"}, true, true, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PitfallMachine m;
    // Starts from the existing row so that only the two flags change and the interface metric
    // stays at 25.
    IpInterfaceRow row = *m.network.ipInterface(m.ethernet, c.family);
    row.forwardingEnabled = c.forwarding;
    row.weakHostSend = c.weakHostSend;
    // The setter returns an error, so false means that the row was accepted.
    ASSERT_FALSE(m.network.setIpInterfaceEntry(row));
    for (const auto& [address, bits] : c.ethernetRoutes) {
      m.network.addRoute({m.ethernet, 0, {*IpAddress::parse(address, false), bits}, {}, 0});
    }
    // The tunnel's default routes come after Ethernet's, as they do when a tunnel starts.
    m.network.removeRoute(m.ourLuid, MonitorMachine::v4Default());
    m.network.removeRoute(m.ourLuid, MonitorMachine::v6Default());
    m.network.addRoute({m.ourLuid, 0, MonitorMachine::v4Default(), {}, 0});
    m.network.addRoute({m.ourLuid, 0, MonitorMachine::v6Default(), IpAddress::v6({}), 0});
    TunnelConfig conf;
    for (const std::string& host : c.endpoints) {
      TunnelPeer peer;
      peer.endpoint.host = host;
      conf.peers.push_back(peer);
    }
    const auto lines = m.evaluate([&](PitfallChecks& checks) {
      checks.evaluateDynamicPitfalls(c.family, conf, m.ourLuid);
    });
    // Repeats the line as often as the case expects warnings; a count of 0 gives an empty vector.
    const std::vector<std::string> expected(
        c.warnings, R"(Warning: the "Ethernet" interface has Forwarding/WeakHostSend enabled, )"
                    "which will cause routing loops");
    EXPECT_EQ(lines, expected);
  }
}

TEST(Pitfalls, TheLastOfEqualRoutesIsTheFinalOne) {
  // Equal prefix length and cost: the tunnel's route first, then Ethernet's; Ethernet's wins and
  // the traffic does not loop, so nothing is said even though Ethernet forwards.
  PitfallMachine m;
  IpInterfaceRow row = *m.network.ipInterface(m.ethernet, kAfInet);
  row.forwardingEnabled = true;
  // Brings Ethernet's cost to 0 + 0, level with the tunnel's; at 25 its route would lose before
  // order mattered.
  row.metric = 0;
  ASSERT_FALSE(m.network.setIpInterfaceEntry(row));
  // Removing and adding the route again moves it behind the tunnel's in the table.
  m.network.removeRoute(m.ethernet, MonitorMachine::v4Default());
  m.network.addRoute({m.ethernet, 0, MonitorMachine::v4Default(), {}, 0});
  TunnelConfig conf;
  conf.peers.emplace_back().endpoint.host = "192.0.2.1";
  EXPECT_TRUE(m.evaluate([&](PitfallChecks& checks) {
                 checks.evaluateDynamicPitfalls(kAfInet, conf, m.ourLuid);
               }).empty());
}

}  // namespace
}  // namespace hl
