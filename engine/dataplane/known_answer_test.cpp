// The handshake against bytes another implementation sent: an initiation captured from
// wireguard-go with fixed keys (testdata/wireguard_go_initiation.h).
#include <gtest/gtest.h>

#include <string>

#include "engine/dataplane/cookie.h"
#include "engine/dataplane/dataplane.h"
#include "engine/dataplane/test_hex.h"
#include "engine/dataplane/test_link.h"
#include "engine/dataplane/testdata/wireguard_go_initiation.h"
#include "engine/dataplane/wire.h"

namespace hl::engine::dataplane {
namespace {

class CapturedInitiation : public ::testing::Test {
 protected:
  CapturedInitiation() {
    config.setPrivateKey(*parseSecretKeyHex(wireguard_go::kResponderPrivate));
    config.findOrAddPeer(other.publicKey());
    config.findOrAddPeer(initiator);
    plane.configure(config);
  }
  static DataPlaneOptions options() {
    DataPlaneOptions o;
    o.handshakesPerSecondUnderLoad = UINT32_MAX;  // thousands of variants are no load here
    return o;
  }
  // The responder sends nothing back to the variant.
  void expectRefused(const std::vector<uint8_t>& variant, const std::string& what) {
    plane.receiveDatagram(from, variant);
    EXPECT_TRUE(output.sent.empty()) << what;
    output.sent.clear();
  }

  const std::vector<uint8_t> captured = fromHex(wireguard_go::kInitiation);
  const PublicKey initiator = *parsePublicKeyHex(wireguard_go::kInitiatorPublic);
  const Endpoint from = *Endpoint::parse("10.201.0.1:51820");
  SimClock clock;
  Side other{clock, "192.0.2.5:51820", "10.0.0.5", {}};  // a second peer that must stay apart
  DeviceConfig config;
  RecordingOutput output;
  DataPlane plane{clock, output, options()};
};

TEST_F(CapturedInitiation, OurKeyPairsMatchTheCapturedOnes) {
  EXPECT_EQ(publicKeyOf(*parseSecretKeyHex(wireguard_go::kInitiatorPrivate)), initiator);
  EXPECT_EQ(config.publicKey(), parsePublicKeyHex(wireguard_go::kResponderPublic));
}

TEST_F(CapturedInitiation, IsAnsweredAndNamesItsPeer) {
  ASSERT_EQ(captured.size(), kInitiationSize);
  plane.receiveDatagram(from, captured);
  ASSERT_EQ(output.sent.size(), 1u);
  EXPECT_EQ(output.sent[0].to, from);
  const auto response = classify(output.sent[0].bytes, {});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->kind, MessageKind::kResponse);
  // The response answers the initiator's index.
  EXPECT_EQ(loadLe32(response->message.data() + response::kReceiver),
            loadLe32(captured.data() + initiation::kSender));
  EXPECT_EQ(plane.endpointOf(initiator), from);
  EXPECT_EQ(plane.counters(initiator)->rxBytes, kInitiationSize);
  EXPECT_EQ(plane.endpointOf(other.publicKey()), std::nullopt);
  EXPECT_EQ(plane.counters(other.publicKey())->rxBytes, 0u);
}

TEST_F(CapturedInitiation, EveryBitMac1CoversIsChecked) {
  // A flip anywhere before MAC2 breaks MAC1. (MAC2 is read only under load.)
  for (size_t bit = 0; bit < 8 * initiation::kMac2; ++bit) {
    std::vector<uint8_t> variant = captured;
    variant[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    expectRefused(variant, "bit " + std::to_string(bit));
  }
  plane.receiveDatagram(from, captured);
  EXPECT_EQ(output.sent.size(), 1u) << "the flips left the responder unable to answer";
}

TEST_F(CapturedInitiation, EveryBitOfEphemeralStaticAndTimestampIsChecked) {
  // With MAC1 made again over the flipped bytes, the key exchange and the AEADs must refuse it.
  CookieJar jar;
  jar.setRemote(config.publicKey()->bytes);
  for (size_t bit = 8 * initiation::kEphemeral; bit < 8 * initiation::kMac1; ++bit) {
    std::vector<uint8_t> variant = captured;
    variant[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    jar.stamp(variant, clock.now());
    expectRefused(variant, "bit " + std::to_string(bit));
  }
  std::vector<uint8_t> restamped = captured;
  jar.stamp(restamped, clock.now());
  EXPECT_EQ(restamped, captured) << "our MAC1 differs from wireguard-go's";
  plane.receiveDatagram(from, captured);
  EXPECT_EQ(output.sent.size(), 1u);
}

}  // namespace
}  // namespace hl::engine::dataplane
