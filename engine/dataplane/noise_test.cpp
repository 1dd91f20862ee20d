/*
 * Drives the handshake functions directly between two parties with random keys, with no MACs and
 * no data plane involved. One test carries a full exchange through and compares the session keys
 * crosswise. The other flips bits, swaps the responder's identity and changes the preshared key,
 * and expects a refusal at the step where each first matters.
 */
#include "engine/dataplane/noise.h"

#include <gtest/gtest.h>

#include <array>

#include "engine/dataplane/wire.h"

namespace hl::engine::dataplane {
namespace {

Secret randomSecret() {
  Secret secret;
  randomBytes({secret.data(), secret.size()});
  return secret;
}

// Members are initialised in the order they are declared, so both identities and the shared psk
// must stand before the RemoteKeys built from them.
struct Parties {
  LocalIdentity initiator = makeLocalIdentity(randomSecret());
  LocalIdentity responder = makeLocalIdentity(randomSecret());
  Secret psk = randomSecret();
  RemoteKeys toResponder = makeRemoteKeys(initiator, responder.publicKey, psk);
  RemoteKeys toInitiator = makeRemoteKeys(responder, initiator.publicKey, psk);
  Tai64n now = tai64n(std::chrono::seconds(1'700'000'000));
};

bool sameKey(const Secret& a, const Secret& b) { return equalConstantTime(a.view(), b.view()); }

TEST(Noise, BothSidesDeriveMatchingKeys) {
  Parties p;
  HandshakeState initiatorState, responderState;
  std::array<uint8_t, kInitiationSize> initiationMessage{};
  createInitiation(initiatorState, p.initiator, p.toResponder, 0x11223344, p.now,
                   initiationMessage.data());
  EXPECT_EQ(loadLe32(initiationMessage.data() + initiation::kSender), 0x11223344u);

  auto received = openInitiation(p.responder, initiationMessage);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->remoteStatic, p.initiator.publicKey);
  const auto timestamp = finishInitiation(*received, p.toInitiator, initiationMessage);
  ASSERT_TRUE(timestamp);
  EXPECT_EQ(*timestamp, p.now);
  EXPECT_EQ(received->state.remoteIndex, 0x11223344u);

  responderState = received->state;
  std::array<uint8_t, kResponseSize> responseMessage{};
  const SessionKeys responderKeys =
      createResponse(responderState, p.toInitiator, 0x55667788, responseMessage.data());
  EXPECT_EQ(loadLe32(responseMessage.data() + response::kReceiver), 0x11223344u);
  const auto initiatorKeys =
      consumeResponse(initiatorState, p.initiator, p.toResponder, responseMessage);
  ASSERT_TRUE(initiatorKeys);
  EXPECT_TRUE(sameKey(initiatorKeys->send, responderKeys.receive));
  EXPECT_TRUE(sameKey(initiatorKeys->receive, responderKeys.send));
  // Each direction needs its own key, as both sides count their packets separately.
  EXPECT_FALSE(sameKey(initiatorKeys->send, initiatorKeys->receive));
  EXPECT_EQ(initiatorState.stage, HandshakeState::Stage::kNone);  // consumed once
  // The response is still valid, but the first call cleared the state, so the stage check refuses
  // it.
  EXPECT_FALSE(consumeResponse(initiatorState, p.initiator, p.toResponder, responseMessage));
}

// Every field the handshake authenticates refuses a flipped bit; so do mismatched keys.
TEST(Noise, RefusesTamperingAndWrongKeys) {
  Parties p;
  HandshakeState state;
  std::array<uint8_t, kInitiationSize> message{};
  createInitiation(state, p.initiator, p.toResponder, 1, p.now, message.data());
  // The offsets touch the first and last bytes of the sealed fields: 47 ends the 48-byte static
  // field and 27 the 28-byte timestamp, so both ciphertext and tag are covered.
  for (size_t offset : {initiation::kEphemeral, initiation::kStatic, initiation::kStatic + 47,
                        initiation::kTimestamp, initiation::kTimestamp + 27}) {
    auto tampered = message;
    tampered[offset] ^= 0x01;
    auto received = openInitiation(p.responder, tampered);
    // Either half may refuse. A flip in the timestamp passes openInitiation, which does not read
    // that field, and fails in finishInitiation.
    EXPECT_TRUE(!received || !finishInitiation(*received, p.toInitiator, tampered)) << offset;
  }
  const LocalIdentity stranger = makeLocalIdentity(randomSecret());
  // Another responder starts from a different hash and gets a different DH result, so the static
  // key does not open.
  EXPECT_FALSE(openInitiation(stranger, message));

  Secret otherPsk = randomSecret();
  const RemoteKeys wrongPsk = makeRemoteKeys(p.responder, p.initiator.publicKey, otherPsk);
  auto received = openInitiation(p.responder, message);
  ASSERT_TRUE(received);
  ASSERT_TRUE(finishInitiation(*received, wrongPsk, message));  // the PSK enters later
  std::array<uint8_t, kResponseSize> reply{};
  (void)createResponse(received->state, wrongPsk, 2, reply.data());
  // The responder cannot notice the wrong key itself; the initiator mixes in its own and the tag
  // of the empty field fails.
  EXPECT_FALSE(consumeResponse(state, p.initiator, p.toResponder, reply));
}

}  // namespace
}  // namespace hl::engine::dataplane
