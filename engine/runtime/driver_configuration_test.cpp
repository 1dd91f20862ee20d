/*
 * Checks the driver buffer reader against the buffer builder. A tunnel configuration is parsed and
 * built into the binary buffer, which is then read back as set lines and compared as one whole
 * string. The second test spoils a good buffer in one place at a time and expects each copy to be
 * refused with the same error code. Both tests start from the same two-peer text, whose record
 * order the spoiled offsets rely on.
 */
#include "engine/runtime/driver_configuration.h"

#include <gtest/gtest.h>

#include <functional>

#include <cstring>

#include "platform/wireguardnt_layout.h"
#include "tunnelconf/engine_config.h"
#include "tunnelconf/parse.h"
#include "tunnelconf/test_keys.h"

namespace hl::engine {
namespace {

using namespace wireguardnt;

std::vector<uint8_t> driverBuffer(const std::string& peers) {
  const std::string text = std::string("[Interface]\nPrivateKey = ") + testing::kPrivateKey +
                           "\nListenPort = 51820\n" + peers;
  auto config = ParseTunnelConfig(text, "wg0", Variant::kCorelink);
  EXPECT_TRUE(config) << config.error().message();
  return BuildDriverConfiguration(*config);
}

// The first peer uses every optional setting and the second almost none, so the reader must cope
// with a peer that has no allowed-IP records. The private key serves as the second peer's public
// key only to make the two peers differ.
const std::string kTwoPeers =
    std::string("[Peer]\nPublicKey = ") + testing::kPublicKey + "\nPresharedKey = " +
    testing::kPresharedKey +
    "\nPersistentKeepalive = 25\nEndpoint = [fe80::1%7]:443\nAllowedIPs = 10.0.0.0/8, fd00::/64\n"
    "[Peer]\nPublicKey = " + testing::kPrivateKey + "\nEndpoint = 192.0.2.1:51820\n";

TEST(DriverConfiguration, ReadsBackWhatTheBuilderWrote) {
  auto text = setTextFromDriverConfiguration(driverBuffer(kTwoPeers));
  ASSERT_TRUE(text) << text.error().message();
  // The preshared key is 32 bytes of 0xaa, which is 64 hex digits.
  const std::string psk(64, 'a');
  // The second peer names no keepalive, yet an interval of 0 comes back for it, while its absent
  // preshared key gives no line.
  EXPECT_EQ(text->view(),
            std::string("private_key=") + testing::kPrivateKeyHex +
                "\nlisten_port=51820\n"
                "public_key=2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40\n"
                "preshared_key=" + psk +
                "\npersistent_keepalive_interval=25\nendpoint=[fe80::1%7]:443\n"
                "allowed_ip=10.0.0.0/8\nallowed_ip=fd00::/64\n"
                "public_key=" + testing::kPrivateKeyHex +
                "\npersistent_keepalive_interval=0\nendpoint=192.0.2.1:51820\n");
}

TEST(DriverConfiguration, RefusesBuffersThatLie) {
  const std::vector<uint8_t> good = driverBuffer(kTwoPeers);
  const size_t peer = kInterfaceSize;
  // The first peer's allowed IPs follow its own record, ahead of the second peer.
  const size_t firstIp = peer + kPeerSize;
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
  };
  const Case cases[] = {
      {"shorter than an interface", [](auto& b) { b.resize(kInterfaceSize - 1); }},
      {"a byte too many", [](auto& b) { b.push_back(0); }},
      {"a byte too few", [](auto& b) { b.pop_back(); }},
      {"more peers than records", [](auto& b) { b[interface_field::kPeersCount] = 3; }},
      {"huge peer count", [](auto& b) { std::memset(&b[interface_field::kPeersCount], 0xff, 4); }},
      {"huge allowed-IP count",
       [&](auto& b) { std::memset(&b[peer + peer_field::kAllowedIpsCount], 0xff, 4); }},
      {"peer without a public key", [&](auto& b) { b[peer + peer_field::kFlags] &= ~kPeerHasPublicKey; }},
      {"unknown endpoint family", [&](auto& b) { b[peer + peer_field::kEndpoint] = 99; }},
      {"unknown prefix family", [&](auto& b) { b[firstIp + allowed_ip_field::kAddressFamily] = 7; }},
      {"IPv4 prefix longer than 32", [&](auto& b) { b[firstIp + allowed_ip_field::kCidr] = 33; }},
  };
  for (const Case& c : cases) {
    // Each case spoils a fresh copy, so a refusal can only come from that case's change.
    std::vector<uint8_t> buffer = good;
    c.spoil(buffer);
    auto text = setTextFromDriverConfiguration(buffer);
    ASSERT_FALSE(text) << c.what;
    EXPECT_EQ(text.error().code(), win::kInvalidParameter) << c.what;
  }
}

}  // namespace
}  // namespace hl::engine
