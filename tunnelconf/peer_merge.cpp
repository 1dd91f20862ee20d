/*
 * Folds the peers in one pass, with a map from public key to result index and, beside each merged
 * peer, the set of its allowed IP texts, so both vectors must grow together.
 */
#include "tunnelconf/peer_merge.h"

#include <array>
#include <map>
#include <set>
#include <string>

namespace hl {
namespace {

void mergeInto(TunnelPeer& merged, std::set<std::string>& allowedTexts, const TunnelPeer& later) {
  for (const IpPrefix& prefix : later.allowedIPs) {
    if (allowedTexts.insert(prefix.text()).second) merged.allowedIPs.push_back(prefix);
  }
  if (!later.endpoint.host.empty()) merged.endpoint = later.endpoint;
  if (!later.presharedKey.isZero()) merged.presharedKey = later.presharedKey;
  // Taken even when 0, unlike the two values above: 25 followed by 0 ends as 0.
  merged.persistentKeepalive = later.persistentKeepalive;
}

}  // namespace

std::vector<TunnelPeer> PeersMergedByPublicKey(const std::vector<TunnelPeer>& peers) {
  std::vector<TunnelPeer> merged;
  std::vector<std::set<std::string>> allowedTexts;  // per merged peer
  std::map<std::array<uint8_t, 32>, size_t> indexOfKey;
  for (const TunnelPeer& peer : peers) {
    // merged.size() is read before the peer is appended, so it is the new peer's index: keys A, B,
    // A give 0, 1, 0.
    const auto [entry, isNew] = indexOfKey.try_emplace(peer.publicKey.bytes, merged.size());
    if (isNew) {
      merged.emplace_back().publicKey = peer.publicKey;
      allowedTexts.emplace_back();
    }
    mergeInto(merged[entry->second], allowedTexts[entry->second], peer);
  }
  return merged;
}

}  // namespace hl
