// The Noise_IKpsk2 handshake of WireGuard: building and consuming initiations and responses and
// deriving the transport keys. MAC1 and MAC2 are added and checked elsewhere (cookie.h); these
// functions fill and read everything before them. Nothing is committed on failure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "engine/dataplane/crypto.h"
#include "engine/dataplane/tai64n.h"

namespace hl::engine::dataplane {

using PublicBytes = std::array<uint8_t, 32>;

// The device's static key pair and the hash prefix every handshake towards it starts with.
struct LocalIdentity {
  Secret privateKey;
  PublicBytes publicKey{};
  Hash initialHash{};  // HASH(HASH(HASH(Construction) || Identifier) || public key)
};
LocalIdentity makeLocalIdentity(const Secret& privateKey);

// What the handshake needs of a peer.
struct RemoteKeys {
  PublicBytes publicKey{};
  Hash initialHash{};    // as above, with the peer's public key
  Secret presharedKey;   // zero when none
  Secret staticStatic;   // DH(our private, peer public)
  bool usable = false;   // false when the static-static DH is degenerate
};
RemoteKeys makeRemoteKeys(const LocalIdentity& local, const PublicBytes& remote,
                          const Secret& presharedKey);

// The symmetric state of one handshake in progress.
struct HandshakeState {
  enum class Stage : uint8_t { kNone, kInitiationSent, kInitiationReceived };
  Stage stage = Stage::kNone;
  Hash hash{};
  Secret chainingKey;
  Secret ephemeralPrivate;
  PublicBytes remoteEphemeral{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  void clear();
};

struct SessionKeys {
  Secret send;
  Secret receive;
};

// Initiator: fills type 1, sender, ephemeral, static and timestamp of `message` (148 bytes).
void createInitiation(HandshakeState& state, const LocalIdentity& local, const RemoteKeys& remote,
                      uint32_t localIndex, const Tai64n& now, uint8_t* message);

// Responder, first half: the initiator's static key, before the peer is known.
struct ReceivedInitiation {
  HandshakeState state;
  PublicBytes remoteStatic{};
  Secret chainingKeyBeforeStatic;  // ck after the DH that opened the static key
};
std::optional<ReceivedInitiation> openInitiation(const LocalIdentity& local, Bytes message);
// Responder, second half: the time stamp under the peer's keys; the state is then ready for a
// response.
std::optional<Tai64n> finishInitiation(ReceivedInitiation& received, const RemoteKeys& remote,
                                       Bytes message);

// Responder: fills type 2, sender, receiver, ephemeral and empty of `message` (92 bytes) and
// gives the session keys.
SessionKeys createResponse(HandshakeState& state, const RemoteKeys& remote, uint32_t localIndex,
                           uint8_t* message);
// Initiator: checks a response against the state of the initiation sent; the session keys.
std::optional<SessionKeys> consumeResponse(HandshakeState& state, const LocalIdentity& local,
                                           const RemoteKeys& remote, Bytes message);

}  // namespace hl::engine::dataplane
