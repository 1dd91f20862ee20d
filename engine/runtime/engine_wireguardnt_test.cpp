#include "engine/runtime/engine_wireguardnt.h"

#include <gtest/gtest.h>

#include "engine/runtime/test_support.h"
#include "platform/sim/sim_machine.h"
#include "tunnelconf/engine_config.h"
#include "tunnelconf/parse.h"

namespace hl::engine {
namespace {

// The driver's buffer for a tunnel on `port` with one peer on the machine's loopback.
std::vector<uint8_t> driverBuffer(const Keys& own, uint16_t port, const Keys& peer,
                                  uint16_t peerPort, const char* peerAddress) {
  // The peer's address becomes a /32, so each tunnel accepts exactly one inner address from its
  // peer.
  const std::string text = "[Interface]\nPrivateKey = " + own.privateBase64() +
                           "\nListenPort = " + std::to_string(port) +
                           "\n[Peer]\nPublicKey = " + peer.publicBase64() +
                           "\nEndpoint = 127.0.0.1:" + std::to_string(peerPort) +
                           "\nAllowedIPs = " + peerAddress + "/32\n";
  auto config = ParseTunnelConfig(text, "wg0", Variant::kCorelink);
  EXPECT_TRUE(config) << config.error().message();
  return BuildDriverConfiguration(*config);
}

TEST(EngineWireGuardNt, AdaptersConfiguredByBufferCarryTraffic) {
  SimMachine machine;
  Log log{[](const LogLine&) {}};
  EngineWireGuardNt driver(machine.clock, machine.wintun, machine.udp, log);
  Keys keysA, keysB;
  auto a = driver.createAdapter("wga", "WireGuard", Guid{});
  auto b = driver.createAdapter("wgb", "WireGuard", Guid{});
  ASSERT_TRUE(a && b);
  EXPECT_NE(*driver.getAdapterLuid(*a), *driver.getAdapterLuid(*b));
  // An Error converts to true when something failed, so ASSERT_FALSE means success. The two
  // buffers mirror each other: each side's listen port and key are the other side's endpoint and
  // peer key.
  ASSERT_FALSE(driver.setConfiguration(*a, driverBuffer(keysA, 51820, keysB, 51821, "10.9.0.2")));
  ASSERT_FALSE(driver.setConfiguration(*b, driverBuffer(keysB, 51821, keysA, 51820, "10.9.0.1")));
  // Configuring alone does not bring an adapter up.
  EXPECT_EQ(*driver.getAdapterState(*a), WireGuardAdapterState::kDown);
  for (auto handle : {*a, *b}) ASSERT_FALSE(driver.setAdapterState(handle, WireGuardAdapterState::kUp));
  EXPECT_EQ(*driver.getAdapterState(*a), WireGuardAdapterState::kUp);

  const auto packet = ipv4Packet("10.9.0.1", "10.9.0.2", 200, 0x5a);
  ASSERT_TRUE(machine.wintun.routeIntoAdapter("wga", packet));
  const auto delivered = machine.wintun.takeDelivered("wgb", 1);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], packet);

  driver.closeAdapter(*a);
  // The handle is forgotten once closed, and its TUN device goes with it, leaving only wgb.
  EXPECT_EQ(driver.getAdapterLuid(*a).error().code(), win::kInvalidHandle);
  EXPECT_EQ(machine.wintun.adapters().size(), 1u);
}

TEST(EngineWireGuardNt, ABadBufferChangesNothing) {
  SimMachine machine;
  Log log{[](const LogLine&) {}};
  EngineWireGuardNt driver(machine.clock, machine.wintun, machine.udp, log);
  auto a = driver.createAdapter("wga", "WireGuard", Guid{});
  ASSERT_TRUE(a);
  Keys own, peer;
  std::vector<uint8_t> buffer = driverBuffer(own, 51820, peer, 51821, "10.9.0.2");
  // One byte short, the buffer no longer matches the records it announces.
  buffer.pop_back();
  EXPECT_EQ(driver.setConfiguration(*a, buffer).code(), win::kInvalidParameter);
  // Only one adapter was made, so 99 names none. The handle is looked up before the buffer is
  // read, so the empty buffer is not what gets reported.
  EXPECT_EQ(driver.setConfiguration(99, {}).code(), win::kInvalidHandle);
  // Unconfigured, the engine still comes up on a port of the system's choice.
  EXPECT_FALSE(driver.setAdapterState(*a, WireGuardAdapterState::kUp));
  // Coming up opened exactly one socket layer.
  EXPECT_EQ(machine.udp.openLayers(), 1);
}

}  // namespace
}  // namespace hl::engine
