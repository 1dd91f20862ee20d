// The monitors as a run starts them: through the interface watcher, on the simulated machine.
#include <gtest/gtest.h>

#include "tunnel/run_fixture.h"
#include "tunnelconf/test_keys.h"

namespace hl {
namespace {

using testing::RunFixture;

// `mtu` is either empty or a whole line with its own newline. It stands before [Peer], so the
// setting belongs to the interface section.
std::string config(const std::string& mtu) {
  return std::string("[Interface]\nPrivateKey = ") + testing::kPrivateKey +
         "\nAddress = 10.0.0.2/24, fd00::2/64\n" + mtu + "[Peer]\nPublicKey = " +
         testing::kPublicKey + "\nAllowedIPs = 0.0.0.0/1, 128.0.0.0/1, ::/0\n"
         "Endpoint = 192.0.2.1:51820\n";
}

// Gives 0 while the run has not yet created an adapter of the virtual type; awaitTunnel polls on
// that value.
uint64_t tunnelLuid(RunFixture& f) {
  for (const SimAdapter& a : f.machine.network.adapters()) {
    if (a.type == if_type::kPropVirtual) return a.luid;
  }
  return 0;
}

uint64_t awaitTunnel(RunFixture& f) {
  uint64_t luid = 0;
  while ((luid = tunnelLuid(f)) == 0) std::this_thread::yield();
  return luid;
}

// Follows the v4 socket through a run: bound to Ethernet (index 1) at first, then to index 0 with
// blackhole set once Ethernet's default route is gone.
TEST(MonitorsInARun, HushlinkBindsTheEngineSocketsOutsideTheTunnel) {
  RunFixture f(Variant::kHushlink);
  f.start(f.writeConfig(config("")));
  f.awaitLine("[wg0] Startup complete");
  const uint64_t luid = awaitTunnel(f);
  // The address line awaited next is logged only after this interface appears, so the order
  // checked below does not depend on thread timing.
  f.machine.network.addIpInterface(luid, kAfInet);
  f.awaitLine("[wg0] Setting device v4 addresses");
  // The run's own 0.0.0.0/1 and 128.0.0.0/1 are not default routes: Ethernet keeps the socket.
  f.machine.network.removeRoute(f.machine.network.adapters().front().luid,
                                {*IpAddress::parseV4("0.0.0.0"), 0});
  // Parameter changes of the run's own configuration may still be arriving and restarting the
  // burst: move time on until the burst has ended.
  const std::string blackholed = "[wg0] Binding v4 socket to interface 0 (blackhole=true)";
  while (true) {
    const auto lines = f.lines();
    if (std::find(lines.begin(), lines.end(), blackholed) != lines.end()) break;
    f.machine.clock.advance(std::chrono::milliseconds(150));
    std::this_thread::yield();
  }
  f.signals.raise(ConsoleSignal::kInterrupt);
  f.awaitReturn();
  const auto lines = f.lines();
  const auto at = [&](const std::string& line) {
    // A line that was not logged gets the index lines.size(), which is less than no other index. A
    // missing line on the left of EXPECT_LT therefore fails the test; the binding line stands on
    // the right once and on the left once, so its absence is caught too.
    return std::find(lines.begin(), lines.end(), "[wg0] " + line) - lines.begin();
  };
  EXPECT_LT(at("Monitoring default v4 routes"), at("Binding v4 socket to interface 1 (blackhole=false)"));
  EXPECT_LT(at("Binding v4 socket to interface 1 (blackhole=false)"), at("Setting device v4 addresses"));
  const auto bindings = f.machine.udp.bindings();
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[0].second.interfaceIndex, 1u);
  EXPECT_FALSE(bindings[0].second.blackhole);
  EXPECT_EQ(bindings[1].second.interfaceIndex, 0u);
  EXPECT_TRUE(bindings[1].second.blackhole);
  EXPECT_EQ(f.machine.network.changeRegistrations(), 0u);
}

TEST(MonitorsInARun, CorelinkMtuFollowsTheUplinkOnlyWhenAutomatic) {
  for (const std::string mtu : {"", "MTU = 1380\n"}) {
    SCOPED_TRACE(mtu);
    RunFixture f(Variant::kCorelink);
    f.start(f.writeConfig(config(mtu)));
    const uint64_t luid = awaitTunnel(f);
    f.machine.network.addIpInterface(luid, kAfInet6);
    f.awaitLine("[wg0] Startup complete");
    // Automatic: the Ethernet MTU of 1500 less 80 gives 1420. With "MTU = 1380" the configured
    // value stands and no monitor starts.
    EXPECT_EQ(f.machine.network.ipInterface(luid, kAfInet6)->nlMtu, mtu.empty() ? 1420u : 1380u);
    f.signals.raise(ConsoleSignal::kInterrupt);
    f.awaitReturn();
    const auto lines = f.lines();
    // Just the v6 interface was added, so the automatic case starts one monitor and not one for
    // each family.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[wg0] Monitoring MTU of default v6 routes"),
              mtu.empty() ? 1 : 0);
    EXPECT_EQ(f.machine.network.changeRegistrations(), 0u);
  }
}

}  // namespace
}  // namespace hl
