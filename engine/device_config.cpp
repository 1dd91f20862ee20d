/*
 * Keeps two records of the allowed IPs in step: each peer's own list, and allowedIpOwners_, which
 * names the one peer of a prefix. A change to either is made to both within the same call.
 */
#include "engine/device_config.h"

namespace hl::engine {

void DeviceConfig::setPrivateKey(const SecretKey& key) {
  // Both keys end up set or both empty, also when no public key can be derived.
  publicKey_ = key.isZero() ? std::nullopt : publicKeyOf(key);
  privateKey_.reset();
  if (publicKey_) privateKey_ = key;
}

void DeviceConfig::removePeer(const PublicKey& key) {
  // Must come before the erase, because the prefixes to release are read from the peer's own list.
  clearAllowedIps(key);
  peers_.erase(key);
}

void DeviceConfig::removeAllPeers() {
  peers_.clear();
  allowedIpOwners_.clear();
}

void DeviceConfig::addAllowedIp(const PublicKey& peer, const IpPrefix& prefix) {
  auto [owner, added] = allowedIpOwners_.try_emplace(prefix, peer);
  if (!added && owner->second != peer) {
    peers_.find(owner->second)->allowedIps_.erase(prefix);
    owner->second = peer;
  }
  peers_.find(peer)->allowedIps_.findOrAppend(prefix);
}

void DeviceConfig::clearAllowedIps(const PublicKey& peer) {
  PeerConfig* config = peers_.find(peer);
  if (config == nullptr) return;
  config->allowedIps_.forEach(
      [&](const IpPrefix& prefix, const std::monostate&) { allowedIpOwners_.erase(prefix); });
  config->allowedIps_.clear();
}

std::optional<PublicKey> DeviceConfig::allowedIpOwner(const IpPrefix& prefix) const {
  auto it = allowedIpOwners_.find(prefix);
  if (it == allowedIpOwners_.end()) return std::nullopt;
  return it->second;
}

}  // namespace hl::engine
