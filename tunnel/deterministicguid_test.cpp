/*
 * Fixes which parts of a configuration shape the adapter GUID and in what byte form. guidOf parses
 * a small configuration text and hashes the result, so parsing and hashing are tested together.
 * One test rebuilds the hashed bytes by hand and so pins the exact format; the others compare
 * GUIDs only with each other, which shows what matters but would not notice a change of format.
 */
#include "tunnel/deterministicguid.h"

#include <blake2.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "tunnelconf/parse.h"
#include "tunnelconf/test_keys.h"

namespace hl {
namespace {

const std::string kPeerA = "ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A=";  // bytes 33..64
const std::string kPeerB = "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqo=";  // 0xAA...

// The body follows the PrivateKey line directly, so its lines before the first [Peer] still belong
// to the interface section.
Guid guidOf(const std::string& body, const std::string& name = "wg0",
            Variant variant = Variant::kHushlink) {
  auto config = ParseTunnelConfig(
      std::string("[Interface]\nPrivateKey = ") + testing::kPrivateKey + "\n" + body, name, variant);
  EXPECT_TRUE(config) << config.error().message();
  return deterministicGUID(*config);
}

std::string peer(const std::string& key, const std::string& rest) {
  return "[Peer]\nPublicKey = " + key + "\n" + rest + "\n";
}

// The digest recomputed from the written-out byte sequence, independently of the hasher.
TEST(DeterministicGuid, MatchesTheDocumentedByteSequence) {
  std::vector<uint8_t> input;
  const auto append = [&](const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    input.insert(input.end(), bytes, bytes + size);
  };
  const auto number = [&](uint32_t n) {
    const uint8_t le[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    append(le, 4);
  };
  const auto string = [&](const std::string& s) {
    number(static_cast<uint32_t>(s.size()));
    append(s.data(), s.size());
  };
  // The label goes in without a length and without its terminating zero.
  append("Deterministic tunnel adapter GUID v1 guids@hushlink.dev", 55);
  string("wg0");
  uint8_t privateKey[32], publicKey[32];
  // These bytes must be the key that testing::kPrivateKey spells, or the digests cannot match.
  for (int i = 0; i < 32; ++i) privateKey[i] = static_cast<uint8_t>(i + 1);
  crypto_scalarmult_base(publicKey, privateKey);
  append(publicKey, 32);
  number(1);
  uint8_t peerKey[32];
  for (int i = 0; i < 32; ++i) peerKey[i] = static_cast<uint8_t>(i + 33);
  append(peerKey, 32);
  // The prefixes stand here in hashing order, IPv4 before IPv6 and /8 before /32, while the
  // configuration below lists them the other way round.
  number(3);
  string("10.0.0.0/8");
  string("192.168.0.1/32");
  string("fd00::/64");
  uint8_t digest[32];
  blake2s(digest, input.data(), nullptr, sizeof digest, input.size(), 0);

  const Guid guid = guidOf(peer(kPeerA, "AllowedIPs = fd00::/64, 192.168.0.1/32, 10.0.0.0/8"));
  // The digest has 32 bytes and the GUID takes the first 16.
  EXPECT_EQ(0, std::memcmp(guid.bytes.data(), digest, 16));
}

TEST(DeterministicGuid, OrderAndIrrelevantFieldsKeepIt) {
  const Guid base = guidOf(peer(kPeerA, "AllowedIPs = 10.0.0.0/8, fd00::/64") +
                           peer(kPeerB, "AllowedIPs = 0.0.0.0/0"));
  // The first body swaps the peers and their prefixes; the second adds interface and peer settings
  // that are not hashed.
  const std::string same[] = {
      peer(kPeerB, "AllowedIPs = 0.0.0.0/0") + peer(kPeerA, "AllowedIPs = fd00::/64, 10.0.0.0/8"),
      "Address = 10.9.9.9/32\nDNS = 9.9.9.9\nMTU = 1280\nListenPort = 7\nPreUp = x\nJc = 3\n" +
          peer(kPeerA,
               "AllowedIPs = 10.0.0.0/8, fd00::/64\nEndpoint = 1.2.3.4:5\nPersistentKeepalive = 9\n"
               "PresharedKey = " + kPeerB) +
          peer(kPeerB, "AllowedIPs = 0.0.0.0/0"),
  };
  for (const std::string& body : same) EXPECT_EQ(guidOf(body), base) << body;

  const std::pair<std::string, std::string> moved[] = {
      {peer(kPeerA, "AllowedIPs = 10.0.0.0/8, fd00::/64") + peer(kPeerB, "AllowedIPs = 0.0.0.0/0"),
       "wg1"},
      {peer(kPeerA, "AllowedIPs = 10.0.0.0/9, fd00::/64") + peer(kPeerB, "AllowedIPs = 0.0.0.0/0"),
       "wg0"},
      {peer(kPeerA, "AllowedIPs = 10.0.0.0/8, fd00::/64"), "wg0"},
      {peer(kPeerA, "AllowedIPs = 10.0.0.1/8, fd00::/64") + peer(kPeerB, "AllowedIPs = 0.0.0.0/0"),
       "wg0"},
  };
  for (const auto& [body, name] : moved) EXPECT_NE(guidOf(body, name), base) << name << body;
}

// The hash takes what the parser stored. With kHushlink a mapped address ends up the same as the
// plain IPv4 one, with kCorelink the two stay apart, so the variant can change the GUID of one and
// the same text.
TEST(DeterministicGuid, MappedAddressesHashAsEachProgramHoldsThem) {
  const std::string mapped = peer(kPeerA, "AllowedIPs = ::ffff:10.0.0.1");
  const std::string plain = peer(kPeerA, "AllowedIPs = 10.0.0.1");
  EXPECT_EQ(guidOf(mapped, "wg0", Variant::kHushlink), guidOf(plain, "wg0", Variant::kHushlink));
  EXPECT_NE(guidOf(mapped, "wg0", Variant::kCorelink), guidOf(plain, "wg0", Variant::kCorelink));
}

}  // namespace
}  // namespace hl
