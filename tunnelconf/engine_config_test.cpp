/*
 * Checks both engine builders on configurations parsed from real file text, so the parser takes
 * part in each test. The UAPI text is compared as a whole, which also fixes the order of its
 * lines, while the driver buffer is probed at literal byte offsets instead of the layout
 * constants, so that a wrong constant shows. Both builders get the same input with a repeated
 * public key and must merge it in the same way. Names resolve only through the simulated resolver.
 */
#include "tunnelconf/engine_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>

#include "engine/set_request.h"

#include "platform/sim/sim_resolver.h"
#include "platform/sim/sim_service_context.h"
#include "tunnelconf/parse.h"
#include "tunnelconf/test_keys.h"

namespace hl {
namespace {

using testing::kOtherPublicKey;
using testing::kPresharedKey;
using testing::kPrivateKey;
using testing::kPrivateKeyHex;
using testing::kPublicKey;

// The bytes of this key count up from 0x21 and those of the other from 0x41, so one byte in the
// driver buffer, 33 or 65, tells which peer a record belongs to.
const std::string kPublicKeyHex = "2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40";
const std::string kOtherPublicKeyHex =
    "4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60";
const std::string kPresharedKeyHex(64, 'a');

// The order of the members matters: boot and resolver are constructed from the ones declared above
// them.
struct Builders {
  Log log{[](const LogLine&) {}};
  sim::SimResolver names;
  sim::SimServiceContext service;
  SimClock clock;
  BootTimeStart boot{Variant::kHushlink, service, clock, log};
  EndpointResolver resolver{names, boot, clock, log};

  TunnelConfig parse(const std::string& body, Variant variant = Variant::kHushlink) {
    // The body continues the [Interface] section, so interface keys must come before the first
    // [Peer].
    auto parsed = ParseTunnelConfig(std::string("[Interface]\nPrivateKey = ") + kPrivateKey +
                                        "\n" + body,
                                    "wg0", variant);
    EXPECT_TRUE(parsed) << parsed.error().message();
    // ASSERT cannot be used in a function that returns a value; after a failed parse the test is
    // marked as failed and goes on with an empty configuration.
    return parsed ? *parsed : TunnelConfig{};
  }
};

// Also shows what is left out: Jmin = 0 counts as not set, MTU and DNS have no line, and the
// second peer, without allowed IPs, gets no replace_allowed_ips. A keepalive of 0 is still
// written. The host name comes out as its resolved address, in brackets because it is IPv6, with
// the port from the file.
TEST(BuildUapiSetText, LinesInOrder) {
  Builders b;
  b.names.setAnswer("vpn.example", {{*IpAddress::parse("::1", false), 0}});
  const TunnelConfig config = b.parse(
      "ListenPort = 51820\nJc = 4\nJmin = 0\nH1 = 4294967295\nMTU = 1280\nDNS = 1.1.1.1\n"
      "[Peer]\nPublicKey = " + std::string(kPublicKey) + "\nPresharedKey = " + kPresharedKey +
      "\nEndpoint = vpn.example:443\nAllowedIPs = 10.0.0.0/8, FD00::1/64\n"
      "[Peer]\nPublicKey = " + kOtherPublicKey +
      "\nEndpoint = 192.0.2.1:51820\nPersistentKeepalive = 25\n");
  auto text = BuildUapiSetText(config, b.resolver);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "private_key=" + std::string(kPrivateKeyHex) +
                       "\n"
                       "listen_port=51820\n"
                       "jc=4\n"
                       "h1=4294967295\n"
                       "replace_peers=true\n"
                       "public_key=" + kPublicKeyHex + "\n"
                       "preshared_key=" + kPresharedKeyHex + "\n"
                       "endpoint=[::1]:443\n"
                       "persistent_keepalive_interval=0\n"
                       "replace_allowed_ips=true\n"
                       "allowed_ip=10.0.0.0/8\n"
                       "allowed_ip=fd00::1/64\n"
                       "public_key=" + kOtherPublicKeyHex + "\n"
                       "endpoint=192.0.2.1:51820\n"
                       "persistent_keepalive_interval=25\n");
}

TEST(BuildUapiSetText, NoPeersMeansNoReplacePeers) {
  Builders b;
  auto text = BuildUapiSetText(b.parse(""), b.resolver);
  ASSERT_TRUE(text);
  // A missing ListenPort gives no line either, so the private key stands alone.
  EXPECT_EQ(*text, "private_key=" + std::string(kPrivateKeyHex) + "\n");
}

// No answer was set for this name. One failed lookup fails the whole build, and the resolver's
// error code must still be found in the returned error.
TEST(BuildUapiSetText, ResolutionFailureGivesNoText) {
  Builders b;
  auto text = BuildUapiSetText(
      b.parse("[Peer]\nPublicKey = " + std::string(kPublicKey) + "\nEndpoint = nowhere.example:1"),
      b.resolver);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().hasCode(win::kWsaHostNotFound));
}

// The same public key in two sections, another peer between them.
std::string repeatedPeer() {
  return "[Peer]\nPublicKey = " + std::string(kPublicKey) + "\nPresharedKey = " + kPresharedKey +
         "\nEndpoint = 192.0.2.1:1\nAllowedIPs = 10.0.0.0/8\nPersistentKeepalive = 25\n"
         "[Peer]\nPublicKey = " + kOtherPublicKey + "\nAllowedIPs = 192.168.0.0/16\n"
         "[Peer]\nPublicKey = " + kPublicKey + "\nEndpoint = 192.0.2.9:9\n"
         "AllowedIPs = 10.0.0.0/8, fd00::/8\n";
}

// The merged peer keeps the place of its first section. A preshared key survives a later section
// that has none, but the endpoint and keepalive follow the last section, so 25 becomes 0 here.
TEST(BuildUapiSetText, RepeatedPublicKeyIsOnePeerWithAllItsAllowedIps) {
  Builders b;
  auto text = BuildUapiSetText(b.parse(repeatedPeer()), b.resolver);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "private_key=" + std::string(kPrivateKeyHex) + "\n" +
                       "replace_peers=true\n"
                       "public_key=" + kPublicKeyHex + "\n"
                       "preshared_key=" + kPresharedKeyHex + "\n"
                       "endpoint=192.0.2.9:9\n"
                       "persistent_keepalive_interval=0\n"
                       "replace_allowed_ips=true\n"
                       "allowed_ip=10.0.0.0/8\n"
                       "allowed_ip=fd00::/8\n"
                       "public_key=" + kOtherPublicKeyHex + "\n"
                       "persistent_keepalive_interval=0\n"
                       "replace_allowed_ips=true\n"
                       "allowed_ip=192.168.0.0/16\n");
}

// Follows nine keys from the file through the parser and the UAPI text into the engine's own
// parser. H4 has the largest 32-bit value, so a narrower type on the way would show as well.
TEST(BuildUapiSetText, EachObfuscationKeyReachesItsOwnField) {
  // Distinct values, so that two keys mixed up anywhere on the way show.
  const struct {
    std::string fileKey;
    std::string uapiKey;
    uint32_t value;
    // Reads the value after the file was parsed; the next member reads it after the engine has
    // applied the request.
    std::function<uint32_t(const TunnelInterface&)> parsed;
    std::function<uint32_t(const engine::Obfuscation&)> applied;
  } keys[] = {
      {"Jc", "jc", 3, [](auto& i) { return i.jc; }, [](auto& o) { return o.jc; }},
      {"Jmin", "jmin", 41, [](auto& i) { return i.jmin; }, [](auto& o) { return o.jmin; }},
      {"Jmax", "jmax", 97, [](auto& i) { return i.jmax; }, [](auto& o) { return o.jmax; }},
      {"S1", "s1", 23, [](auto& i) { return i.s1; }, [](auto& o) { return o.s1; }},
      {"S2", "s2", 57, [](auto& i) { return i.s2; }, [](auto& o) { return o.s2; }},
      {"H1", "h1", 381920, [](auto& i) { return i.h1; }, [](auto& o) { return o.h1; }},
      {"H2", "h2", 572011, [](auto& i) { return i.h2; }, [](auto& o) { return o.h2; }},
      {"H3", "h3", 660013, [](auto& i) { return i.h3; }, [](auto& o) { return o.h3; }},
      {"H4", "h4", 4294967295, [](auto& i) { return i.h4; }, [](auto& o) { return o.h4; }},
  };
  std::string fileLines, expectedUapiLines;
  for (const auto& k : keys) {
    fileLines += k.fileKey + " = " + std::to_string(k.value) + "\n";
    expectedUapiLines += k.uapiKey + "=" + std::to_string(k.value) + "\n";
  }
  Builders b;
  const TunnelConfig config = b.parse(fileLines);
  auto text = BuildUapiSetText(config, b.resolver);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "private_key=" + std::string(kPrivateKeyHex) + "\n" + expectedUapiLines);

  // The text carries neither "set=1" nor a closing empty line, so its lines can go to the parser
  // directly and finish() ends the request.
  engine::SetParser engineParser;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) engineParser.addLine(line);
  auto request = engineParser.finish();
  ASSERT_TRUE(request) << request.error().message();
  const engine::Obfuscation applied = request->obfuscation.appliedTo({});
  for (const auto& k : keys) {
    // Checking both ends catches two swaps that cancel each other out, one in the file parser and
    // one in the builder, which the text comparison alone would let pass.
    EXPECT_EQ(k.parsed(config.interface), k.value) << k.fileKey;
    EXPECT_EQ(k.applied(applied), k.value) << k.uapiKey;
  }
}

// Copies because the offset need not be aligned. The bytes are read in host order, so the expected
// values assume a little-endian machine.
uint32_t u32At(const std::vector<uint8_t>& b, size_t offset) {
  uint32_t v;
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}
uint16_t u16At(const std::vector<uint8_t>& b, size_t offset) {
  uint16_t v;
  std::memcpy(&v, b.data() + offset, 2);
  return v;
}

TEST(BuildDriverConfiguration, LayoutOfTwoPeers) {
  Builders b;
  const TunnelConfig config = b.parse(
      "ListenPort = 51820\n"
      "[Peer]\nPublicKey = " + std::string(kPublicKey) + "\nPresharedKey = " + kPresharedKey +
          "\nEndpoint = [fe80::1%7]:443\nAllowedIPs = 10.0.0.0/8, fd00::/64, 0.0.0.0/0\n"
          "PersistentKeepalive = 25\n"
          "[Peer]\nPublicKey = " + kOtherPublicKey + "\nAllowedIPs = 192.168.0.1/32\n",
      Variant::kCorelink);
  const std::vector<uint8_t> buf = BuildDriverConfiguration(config);
  // 80 for the interface, 2 * 136 for the peers and 4 * 24 for the allowed IPs. A wrong size stops
  // the test before the reads below go out of range.
  ASSERT_EQ(buf.size(), 448u);

  // Interface record.
  EXPECT_EQ(u32At(buf, 0), 6u);
  EXPECT_EQ(u16At(buf, 4), 51820);
  // The private key's bytes run from 1 to 32, so its first and last byte pin the field to offsets
  // 6 to 37.
  EXPECT_EQ(buf[6], 1);
  EXPECT_EQ(buf[37], 32);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 38, buf.begin() + 70), std::vector<uint8_t>(32, 0));
  EXPECT_EQ(u32At(buf, 72), 2u);

  // First peer: preshared key and endpoint.
  const size_t peer = 80;
  // 5 for the public key and keepalive that each peer has, plus 2 for the preshared key and 8 for
  // the endpoint.
  EXPECT_EQ(u32At(buf, peer), 15u);
  EXPECT_EQ(u32At(buf, peer + 4), 0u);
  EXPECT_EQ(buf[peer + 8], 33);
  EXPECT_EQ(buf[peer + 40], 0xAA);
  EXPECT_EQ(u16At(buf, peer + 72), 25);
  EXPECT_EQ(u16At(buf, peer + 76), 23);  // AF_INET6
  EXPECT_EQ(buf[peer + 78], 0x01);       // port 443 in network order
  EXPECT_EQ(buf[peer + 79], 0xBB);
  // The IPv6 address takes 16 bytes from offset 84, after the family, port and flow information;
  // fe80::1 has nonzero bytes only at its two ends.
  EXPECT_EQ(buf[peer + 84], 0xFE);
  EXPECT_EQ(buf[peer + 85], 0x80);
  EXPECT_EQ(buf[peer + 99], 0x01);
  EXPECT_EQ(u32At(buf, peer + 100), 7u);  // scope id
  EXPECT_EQ(u32At(buf, peer + 128), 3u);

  // Its allowed IPs.
  const size_t ip0 = peer + 136;
  // Within an entry of 24 bytes the address is at 0, the family at 16 and the prefix length at 18.
  EXPECT_EQ(buf[ip0], 10);
  EXPECT_EQ(u16At(buf, ip0 + 16), 2);
  EXPECT_EQ(buf[ip0 + 18], 8);
  EXPECT_EQ(buf[ip0 + 24], 0xFD);
  EXPECT_EQ(u16At(buf, ip0 + 24 + 16), 23);
  EXPECT_EQ(buf[ip0 + 24 + 18], 64);

  // Second peer: no preshared key, no endpoint.
  const size_t peer2 = ip0 + 3 * 24;
  EXPECT_EQ(u32At(buf, peer2), 5u);
  // These 28 bytes are the whole endpoint, from the family to the end of the scope id.
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + static_cast<long>(peer2) + 76,
                                 buf.begin() + static_cast<long>(peer2) + 104),
            std::vector<uint8_t>(28, 0));
  EXPECT_EQ(u32At(buf, peer2 + 128), 1u);
  EXPECT_EQ(buf[peer2 + 136 + 3], 1);
}

// A host name that was never resolved gives the same flags as no endpoint at all, 5, and no error.
TEST(BuildDriverConfiguration, PeerFlagsAndIpv4Endpoint) {
  Builders b;
  const struct {
    std::string peer;
    uint32_t flags;
  } cases[] = {
      {"", 5},
      {"Endpoint = 192.0.2.1:51820", 13},
      {"Endpoint = unresolved.example:1", 5},
      {"PresharedKey = " + std::string(kPresharedKey), 7},
      {"PresharedKey = " + std::string(kPresharedKey) + "\nEndpoint = 192.0.2.1:1", 15},
  };
  for (const auto& c : cases) {
    const auto buf = BuildDriverConfiguration(
        b.parse("[Peer]\nPublicKey = " + std::string(kPublicKey) + "\n" + c.peer,
                Variant::kCorelink));
    ASSERT_EQ(buf.size(), 80u + 136u);
    EXPECT_EQ(u32At(buf, 80), c.flags) << c.peer;
    // 8 is the endpoint flag. An IPv4 address starts 4 bytes into the endpoint, where an IPv6
    // endpoint has its flow information.
    if (c.flags & 8) {
      EXPECT_EQ(u16At(buf, 80 + 76), 2);
      EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 80 + 80, buf.begin() + 80 + 84),
                (std::vector<uint8_t>{192, 0, 2, 1}));
    }
  }
}

TEST(BuildDriverConfiguration, RepeatedPublicKeyIsOneRecordWithAllItsAllowedIps) {
  Builders b;
  const auto buf = BuildDriverConfiguration(b.parse(repeatedPeer(), Variant::kCorelink));
  // Two peers and three allowed IPs make 424 bytes; unmerged, three peers and four allowed IPs
  // would make 584.
  ASSERT_EQ(buf.size(), 80u + 2 * 136u + 3 * 24u);
  EXPECT_EQ(u32At(buf, 72), 2u);  // peers

  const size_t peer = 80;
  EXPECT_EQ(buf[peer + 8], 33);           // the repeated key
  EXPECT_EQ(u32At(buf, peer), 15u);       // preshared key from the first section, endpoint
  EXPECT_EQ(buf[peer + 40], 0xAA);
  EXPECT_EQ(buf[peer + 83], 9);           // the last section's endpoint 192.0.2.9:9
  EXPECT_EQ(buf[peer + 79], 9);
  EXPECT_EQ(u16At(buf, peer + 72), 0);    // the last section's keepalive
  EXPECT_EQ(u32At(buf, peer + 128), 2u);  // 10.0.0.0/8 once, fd00::/8
  EXPECT_EQ(buf[peer + 136], 10);
  EXPECT_EQ(buf[peer + 136 + 24], 0xFD);

  // The other peer follows the merged peer's two entries, at 80 + 136 + 48 = 264.
  const size_t other = peer + 136 + 2 * 24;
  EXPECT_EQ(buf[other + 8], 65);
  EXPECT_EQ(u32At(buf, other + 128), 1u);
  EXPECT_EQ(buf[other + 136 + 1], 168);
}

}  // namespace
}  // namespace hl
