/*
 * Runs both sides of the handshake as one chain of hash and key derivation steps. The initiator
 * calls createInitiation and later consumeResponse; the responder calls openInitiation, finds the
 * peer by the static key it yields, then calls finishInitiation and createResponse. HandshakeState
 * carries the running hash and chaining key between these calls. Both sides must mix in the same
 * bytes in the same order, or the next sealed field does not open.
 */
#include "engine/dataplane/noise.h"

#include <cstring>
#include <string_view>

#include "engine/dataplane/wire.h"

namespace hl::engine::dataplane {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Bytes text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

const Hash& initialChainingKey() {
  static const Hash key = hash({text(kConstruction)});
  return key;
}

// Both sides hash the responder's key: the initiator takes the result from RemoteKeys, the
// responder from its own LocalIdentity, so their hashes start equal.
Hash initialHashFor(const PublicBytes& responder) {
  const Hash& ck = initialChainingKey();
  const Hash h = hash({ck, text(kIdentifier)});
  return hash({h, responder});
}

void mixHash(Hash& h, Bytes data) { h = hash({h, data}); }

// The chaining key starts as HASH(Construction); later steps feed it back through the KDFs.
Secret startChainingKey() {
  Secret ck;
  std::memcpy(ck.data(), initialChainingKey().data(), kHashSize);
  return ck;
}

// The initiator sends with the first key and the responder with the second, so one side's send key
// is the other's receive key.
SessionKeys deriveKeys(const Secret& chainingKey, bool initiator) {
  Secret first, second;
  kdf2(chainingKey.view(), {}, first, second);
  return initiator ? SessionKeys{first, second} : SessionKeys{second, first};
}

}  // namespace

LocalIdentity makeLocalIdentity(const Secret& privateKey) {
  LocalIdentity local;
  local.privateKey = privateKey;
  dhPublicKey(privateKey, local.publicKey);
  local.initialHash = initialHashFor(local.publicKey);
  return local;
}

RemoteKeys makeRemoteKeys(const LocalIdentity& local, const PublicBytes& remote,
                          const Secret& presharedKey) {
  RemoteKeys keys;
  keys.publicKey = remote;
  keys.initialHash = initialHashFor(remote);
  keys.presharedKey = presharedKey;
  // A failed DH is recorded, not reported; finishInitiation refuses a peer whose keys are not
  // usable.
  keys.usable = dh(local.privateKey, remote, keys.staticStatic);
  return keys;
}

void HandshakeState::clear() { *this = HandshakeState{}; }

void createInitiation(HandshakeState& state, const LocalIdentity& local, const RemoteKeys& remote,
                      uint32_t localIndex, const Tai64n& now, uint8_t* message) {
  // Built apart from the caller's state and assigned at the end, which drops whatever handshake
  // the state held before.
  HandshakeState next;
  next.hash = remote.initialHash;
  next.chainingKey = startChainingKey();
  PublicBytes ephemeral;
  dhGenerate(next.ephemeralPrivate, ephemeral);
  storeLe32(message, 1);
  storeLe32(message + initiation::kSender, localIndex);
  std::memcpy(message + initiation::kEphemeral, ephemeral.data(), 32);
  kdf1(next.chainingKey.view(), ephemeral, next.chainingKey);
  mixHash(next.hash, ephemeral);

  Secret shared, key;
  // A degenerate peer key makes this fail; the message then carries garbage and is refused.
  (void)dh(next.ephemeralPrivate, remote.publicKey, shared);
  kdf2(next.chainingKey.view(), shared.view(), next.chainingKey, key);
  // The counter can stay 0 because each kdf2 gives a new key that seals a single field. The
  // running hash is the associated data and ties the field to everything mixed in before it.
  aeadSeal(key, 0, local.publicKey, next.hash, message + initiation::kStatic);
  // The sealed bytes are hashed, not the plain key, so the responder can mix in what it received:
  // 32 bytes and a 16-byte tag.
  mixHash(next.hash, Bytes(message + initiation::kStatic, 32 + kAeadTagSize));

  kdf2(next.chainingKey.view(), remote.staticStatic.view(), next.chainingKey, key);
  aeadSeal(key, 0, now, next.hash, message + initiation::kTimestamp);
  mixHash(next.hash, Bytes(message + initiation::kTimestamp, now.size() + kAeadTagSize));

  next.stage = HandshakeState::Stage::kInitiationSent;
  next.localIndex = localIndex;
  state = next;
}

// Needs only the local identity, because the peer is not known until its static key is opened. The
// stage stays kNone until finishInitiation succeeds.
std::optional<ReceivedInitiation> openInitiation(const LocalIdentity& local, Bytes message) {
  if (message.size() != kInitiationSize) return std::nullopt;
  ReceivedInitiation received;
  HandshakeState& s = received.state;
  s.hash = local.initialHash;
  s.chainingKey = startChainingKey();
  s.remoteIndex = loadLe32(message.data() + initiation::kSender);
  std::memcpy(s.remoteEphemeral.data(), message.data() + initiation::kEphemeral, 32);
  kdf1(s.chainingKey.view(), s.remoteEphemeral, s.chainingKey);
  mixHash(s.hash, s.remoteEphemeral);

  Secret shared, key;
  if (!dh(local.privateKey, s.remoteEphemeral, shared)) return std::nullopt;
  kdf2(s.chainingKey.view(), shared.view(), s.chainingKey, key);
  const Bytes sealedStatic = message.subspan(initiation::kStatic, 32 + kAeadTagSize);
  if (!aeadOpen(key, 0, sealedStatic, s.hash, received.remoteStatic.data())) return std::nullopt;
  mixHash(s.hash, sealedStatic);
  // The next step needs the static-static secret of a peer the caller has yet to look up, so the
  // chaining key is kept here for finishInitiation to go on from.
  received.chainingKeyBeforeStatic = s.chainingKey;
  return received;
}

std::optional<Tai64n> finishInitiation(ReceivedInitiation& received, const RemoteKeys& remote,
                                       Bytes message) {
  if (!remote.usable || message.size() != kInitiationSize) return std::nullopt;
  HandshakeState& s = received.state;
  Secret key;
  // Starts from the saved key, and the hash moves on only after the tag has been checked, so a
  // failed call leaves both starting values as they were.
  kdf2(received.chainingKeyBeforeStatic.view(), remote.staticStatic.view(), s.chainingKey, key);
  const Bytes sealedTime = message.subspan(initiation::kTimestamp, 12 + kAeadTagSize);
  Tai64n timestamp;
  if (!aeadOpen(key, 0, sealedTime, s.hash, timestamp.data())) return std::nullopt;
  mixHash(s.hash, sealedTime);
  s.stage = HandshakeState::Stage::kInitiationReceived;
  return timestamp;
}

// The state must come from a successful finishInitiation, as the stage is not looked at here.
SessionKeys createResponse(HandshakeState& state, const RemoteKeys& remote, uint32_t localIndex,
                           uint8_t* message) {
  PublicBytes ephemeral;
  dhGenerate(state.ephemeralPrivate, ephemeral);
  storeLe32(message, 2);
  storeLe32(message + response::kSender, localIndex);
  storeLe32(message + response::kReceiver, state.remoteIndex);
  std::memcpy(message + response::kEphemeral, ephemeral.data(), 32);
  kdf1(state.chainingKey.view(), ephemeral, state.chainingKey);
  mixHash(state.hash, ephemeral);

  Secret shared;
  (void)dh(state.ephemeralPrivate, state.remoteEphemeral, shared);  // checked when received
  // Two secrets go in, first with the initiator's ephemeral key and then with its static key;
  // consumeResponse must follow the same order.
  kdf1(state.chainingKey.view(), shared.view(), state.chainingKey);
  (void)dh(state.ephemeralPrivate, remote.publicKey, shared);
  kdf1(state.chainingKey.view(), shared.view(), state.chainingKey);

  Secret tau, key;
  // The preshared key enters only here. One output replaces the chaining key, tau goes into the
  // hash and the last one seals the empty field.
  kdf3(state.chainingKey.view(), remote.presharedKey.view(), state.chainingKey, tau, key);
  mixHash(state.hash, tau.view());
  // With no plaintext only the tag is written; it shows the initiator that both sides reached the
  // same key and hash.
  aeadSeal(key, 0, {}, state.hash, message + response::kEmpty);
  mixHash(state.hash, Bytes(message + response::kEmpty, kAeadTagSize));
  SessionKeys keys = deriveKeys(state.chainingKey, false);
  // The keys are derived before this wipes the chaining key and the ephemeral private key, and the
  // state cannot serve a second response.
  state.clear();
  return keys;
}

std::optional<SessionKeys> consumeResponse(HandshakeState& state, const LocalIdentity& local,
                                           const RemoteKeys& remote, Bytes message) {
  if (state.stage != HandshakeState::Stage::kInitiationSent || message.size() != kResponseSize) {
    return std::nullopt;
  }
  // Works on a copy, so a response that fails leaves the stage at kInitiationSent and a genuine
  // one can still be consumed afterwards.
  HandshakeState s = state;
  const Bytes ephemeral = message.subspan(response::kEphemeral, 32);
  kdf1(s.chainingKey.view(), ephemeral, s.chainingKey);
  mixHash(s.hash, ephemeral);
  Secret shared;
  if (!dh(s.ephemeralPrivate, ephemeral, shared)) return std::nullopt;
  kdf1(s.chainingKey.view(), shared.view(), s.chainingKey);
  // The same secret as the responder's DH of its ephemeral key with our static one, reached from
  // the other side.
  if (!dh(local.privateKey, ephemeral, shared)) return std::nullopt;
  kdf1(s.chainingKey.view(), shared.view(), s.chainingKey);

  Secret tau, key;
  kdf3(s.chainingKey.view(), remote.presharedKey.view(), s.chainingKey, tau, key);
  mixHash(s.hash, tau.view());
  const Bytes empty = message.subspan(response::kEmpty, kAeadTagSize);
  // The opened text is empty, but aeadOpen still takes an output pointer.
  uint8_t nothing[1];
  if (!aeadOpen(key, 0, empty, s.hash, nothing)) return std::nullopt;
  SessionKeys keys = deriveKeys(s.chainingKey, true);
  // Back to kNone, so the stage check above turns away a repeat of the same response.
  state.clear();
  return keys;
}

}  // namespace hl::engine::dataplane
