// The model's derived and indexed state: the public key and the owner of each allowed IP.
#include "engine/device_config.h"

#include <gtest/gtest.h>

#include <string>

namespace hl::engine {
namespace {

// 64 equal digits make a 32-byte key: 'a' gives 0xaa throughout.
PublicKey peerKey(char digit) {
  return *parsePublicKeyHex(std::string(64, digit));
}
IpPrefix prefix(const char* text) {
  return *parseAllowedIp(text);
}

TEST(DeviceConfig, PublicKeyFollowsThePrivateKey) {
  DeviceConfig config;
  config.setPrivateKey(
      *parseSecretKeyHex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  // RFC 7748 section 6.1: Bob's key pair.
  ASSERT_TRUE(config.publicKey());
  EXPECT_EQ(*config.publicKey(),
            parsePublicKeyHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  // The public key has to go together with the private key it was derived from.
  config.setPrivateKey(SecretKey());
  EXPECT_FALSE(config.privateKey());
  EXPECT_FALSE(config.publicKey());
}

TEST(DeviceConfig, EachAllowedIpHasOneOwner) {
  DeviceConfig config;
  config.findOrAddPeer(peerKey('a'));
  config.findOrAddPeer(peerKey('b'));
  config.addAllowedIp(peerKey('a'), prefix("10.0.0.0/8"));
  config.addAllowedIp(peerKey('a'), prefix("::/0"));
  config.addAllowedIp(peerKey('b'), prefix("10.0.0.0/8"));
  // The move must show in both records: the owner index names b, and a's own list no longer holds
  // the prefix.
  EXPECT_EQ(config.allowedIpOwner(prefix("10.0.0.0/8")), peerKey('b'));
  EXPECT_EQ(config.findPeer(peerKey('a'))->allowedIps().find(prefix("10.0.0.0/8")), nullptr);

  // Removing b frees the prefix and does not give it back to a, its earlier owner.
  config.removePeer(peerKey('b'));
  EXPECT_FALSE(config.allowedIpOwner(prefix("10.0.0.0/8")));
  // Peer a still holds ::/0, untouched by the move and by b's removal. Clearing its list must also
  // release the owner entry.
  config.clearAllowedIps(peerKey('a'));
  EXPECT_FALSE(config.allowedIpOwner(prefix("::/0")));
}

}  // namespace
}  // namespace hl::engine
