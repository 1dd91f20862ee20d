/*
 * Carries a parsed set request over into the device configuration. Interface values go first, then
 * the peer sections in the order they were given, so replace_peers empties the old list before the
 * request's own peers are added.
 */
#include "engine/set_apply.h"

namespace hl::engine {
namespace {

void applyPeerChange(DeviceConfig& config, const PeerChange& change) {
  if (change.remove) {
    config.removePeer(change.publicKey);
    return;
  }
  if (change.updateOnly && config.findPeer(change.publicKey) == nullptr) return;
  PeerConfig& peer = config.findOrAddPeer(change.publicKey);
  if (change.presharedKey) peer.presharedKey = *change.presharedKey;
  if (change.endpoint) {
    peer.endpoint = *change.endpoint;
    // Taken for every endpoint given, even one equal to the endpoint already held.
    peer.endpointSerial = config.nextEndpointSerial();
  }
  if (change.persistentKeepalive) peer.persistentKeepalive = *change.persistentKeepalive;
  // Clearing must come before adding, or the section's own prefixes would be dropped too.
  if (change.replaceAllowedIps) config.clearAllowedIps(change.publicKey);
  for (const IpPrefix& prefix : change.allowedIps) config.addAllowedIp(change.publicKey, prefix);
}

}  // namespace

Error checkSetRequest(const DeviceConfig& config, const SetRequest& request) {
  // Merged values are checked: a lone jmin is judged beside the jmax already configured.
  return checkObfuscation(request.obfuscation.appliedTo(config.obfuscation));
}

void applySetRequest(DeviceConfig& config, const SetRequest& request) {
  if (request.privateKey) config.setPrivateKey(*request.privateKey);
  if (request.listenPort) config.listenPort = *request.listenPort;
  if (request.fwmark) config.fwmark = *request.fwmark;
  config.obfuscation = request.obfuscation.appliedTo(config.obfuscation);
  if (request.replacePeers) config.removeAllPeers();
  for (const PeerChange& change : request.peers) applyPeerChange(config, change);
}

}  // namespace hl::engine
