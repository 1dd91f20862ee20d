// The configuration of the tunnel device: interface values and peers keyed by public key.
// Each allowed IP belongs to at most one peer, as cryptokey routing requires: giving it to a
// peer takes it from the one that had it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <variant>

#include "base/ip.h"
#include "engine/allowed_ip.h"
#include "engine/endpoint.h"
#include "engine/insertion_ordered_map.h"
#include "engine/key.h"
#include "engine/obfuscation.h"

namespace hl::engine {

// What a get reports about a peer's traffic; the data plane maintains it.
struct PeerCounters {
  int64_t lastHandshakeSec = 0;
  int64_t lastHandshakeNsec = 0;
  uint64_t txBytes = 0;
  uint64_t rxBytes = 0;
};

using AllowedIps = InsertionOrderedMap<IpPrefix, std::monostate, PrefixLess>;

class DeviceConfig;

struct PeerConfig {
  SecretKey presharedKey;  // all zero: none
  std::optional<Endpoint> endpoint;
  // Changes with every set that names an endpoint, so that naming the one already configured
  // still takes effect (it undoes roaming).
  uint64_t endpointSerial = 0;
  uint16_t persistentKeepalive = 0;  // seconds; 0: off
  PeerCounters counters;

  // Changed only through DeviceConfig, which keeps each prefix with one peer.
  const AllowedIps& allowedIps() const { return allowedIps_; }

 private:
  friend class DeviceConfig;
  AllowedIps allowedIps_;
};

using Peers = InsertionOrderedMap<PublicKey, PeerConfig>;

class DeviceConfig {
 public:
  const std::optional<SecretKey>& privateKey() const { return privateKey_; }
  // Derived from the private key; nullopt without one.
  const std::optional<PublicKey>& publicKey() const { return publicKey_; }
  // An all-zero key removes the private key, and so does one without a usable public key.
  void setPrivateKey(const SecretKey& key);

  uint16_t listenPort = 0;
  uint32_t fwmark = 0;
  Obfuscation obfuscation;

  const Peers& peers() const { return peers_; }
  PeerConfig* findPeer(const PublicKey& key) { return peers_.find(key); }
  PeerConfig& findOrAddPeer(const PublicKey& key) { return peers_.findOrAppend(key); }
  void removePeer(const PublicKey& key);
  void removeAllPeers();

  // Moves the prefix to this peer, which must exist.
  void addAllowedIp(const PublicKey& peer, const IpPrefix& prefix);
  void clearAllowedIps(const PublicKey& peer);
  // The peer an allowed IP belongs to.
  std::optional<PublicKey> allowedIpOwner(const IpPrefix& prefix) const;

  // A value for PeerConfig::endpointSerial that no earlier set of this device used.
  uint64_t nextEndpointSerial() { return ++endpointSerials_; }

 private:
  std::optional<SecretKey> privateKey_;
  std::optional<PublicKey> publicKey_;
  Peers peers_;
  std::map<IpPrefix, PublicKey, PrefixLess> allowedIpOwners_;
  uint64_t endpointSerials_ = 0;
};

}  // namespace hl::engine
