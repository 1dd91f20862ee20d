// Taking a configuration: the device key, peers, endpoints, allowed IPs and obfuscation values.
#include <cstring>

#include "engine/dataplane/dataplane.h"

namespace hl::engine::dataplane {
namespace {

// The copy in a Secret wipes itself when it goes out of scope.
Secret secretOf(const SecretKey& key) {
  Secret out;
  std::memcpy(out.data(), key.data(), kKeySize);
  return out;
}

}  // namespace

// Runs wholly under mutex_, so other threads see either the old configuration or the new one. The
// order matters: the identity comes first because peer keys are derived from it, and routes come
// last because they point to the peers settled before.
void DataPlane::configure(const DeviceConfig& config) {
  std::lock_guard lock(mutex_);
  const Nanos now = clock_.now();
  std::shared_ptr<const LocalIdentity> identity;
  if (config.privateKey()) {
    identity =
        std::make_shared<const LocalIdentity>(makeLocalIdentity(secretOf(*config.privateKey())));
  }
  // When both are null or both set, the first test is false; the second then reads identity_ only
  // if identity is set, so neither pointer is null there.
  const bool identityChanged =
      (identity == nullptr) != (identity_ == nullptr) ||
      (identity && !equalConstantTime(identity->privateKey.view(), identity_->privateKey.view()));
  if (identityChanged) {
    identity_ = std::move(identity);
    // Taken inside mutex_, the one order in which the two locks may be nested.
    std::lock_guard admission(admissionMutex_);
    accepting_ = identity_ != nullptr;
    if (identity_) cookieChecker_.setLocal(identity_->publicKey);
  }
  obfuscation_ = config.obfuscation;

  for (auto it = peers_.begin(); it != peers_.end();) {
    if (config.peers().find(it->first)) {
      ++it;
      continue;
    }
    // Runs while the peer still exists, since the index entries and keypairs it drops are found
    // through the peer.
    forgetSessions(*it->second);
    // Indices reserved by handshake work in progress must not outlive their peer.
    std::erase_if(indices_, [removed = it->second.get()](const auto& entry) {
      return entry.second.peer == removed;
    });
    it = peers_.erase(it);
  }
  config.peers().forEach([&](const PublicKey& key, const PeerConfig& peerConfig) {
    std::unique_ptr<Peer>& slot = peers_[key];
    const bool added = !slot;
    if (added) {
      slot = std::make_unique<Peer>();
      slot->publicKey = key;
    }
    // A changed device key forces new keys for every peer, since they are derived from both sides.
    updatePeer(*slot, peerConfig, identityChanged || added, now);
  });
  rebuildRoutes(config);
}

void DataPlane::updatePeer(Peer& peer, const PeerConfig& config, bool keysChanged, Nanos now) {
  const Secret preshared = secretOf(config.presharedKey);
  if (keysChanged || !equalConstantTime(preshared.view(), peer.keys.presharedKey.view())) {
    forgetSessions(peer);
    // Without a device key nothing can be derived; the keys stay empty until one is configured,
    // which counts as a change and brings every peer back here.
    peer.keys = identity_ ? makeRemoteKeys(*identity_, peer.publicKey.bytes, preshared)
                          : RemoteKeys{};
    peer.cookies.setRemote(peer.publicKey.bytes);
  }
  // Compared with what was last configured, not with the endpoint in use, so applying the same
  // configuration again leaves the latter alone. A new serial applies even an equal endpoint
  // again, and removing the endpoint keeps the one in use.
  if (config.endpoint != peer.configuredEndpoint ||
      config.endpointSerial != peer.configuredEndpointSerial) {
    peer.configuredEndpoint = config.endpoint;
    peer.configuredEndpointSerial = config.endpointSerial;
    if (config.endpoint) peer.endpoint = config.endpoint;
  }
  if (config.persistentKeepalive != peer.persistentKeepalive) {
    peer.persistentKeepalive = config.persistentKeepalive;
    // A newly set interval sends a keepalive at once, which opens a session if need be.
    if (peer.persistentKeepalive) {
      arm(peer.timers.persistentKeepalive, now);
    } else {
      peer.timers.persistentKeepalive.reset();
    }
  }
}

// Needs mutex_ held. Queued packets are discarded too, but the persistent keepalive timer is left
// armed, as it follows the configuration and not a session.
void DataPlane::forgetSessions(Peer& peer) {
  dropKeypair(peer.previous);
  dropKeypair(peer.current);
  dropKeypair(peer.next);
  // Must come before clear(), which would lose the index to be freed.
  if (peer.handshake.stage == HandshakeState::Stage::kInitiationSent) {
    dropIndex(peer.handshake.localIndex);
  }
  peer.handshake.clear();
  ++peer.generation;
  peer.staged.clear();
  peer.attempting = false;
  peer.timers.retransmit.reset();
  peer.timers.sendKeepalive.reset();
  peer.timers.newHandshake.reset();
  peer.timers.zeroKeys.reset();
}

void DataPlane::rebuildRoutes(const DeviceConfig& config) {
  routes_.clear();
  routeTargets_.clear();
  config.peers().forEach([&](const PublicKey& key, const PeerConfig& peerConfig) {
    // The id is the position the peer is about to take: 0 for the first, 1 for the next. Table and
    // vector are therefore cleared and filled together.
    const auto id = static_cast<PrefixTable::Value>(routeTargets_.size());
    // at() finds every key, because configure has already created a peer for each one.
    routeTargets_.push_back(peers_.at(key).get());
    peerConfig.allowedIps().forEach(
        [&](const IpPrefix& prefix, const std::monostate&) { routes_.insert(prefix, id); });
  });
}

}  // namespace hl::engine::dataplane
