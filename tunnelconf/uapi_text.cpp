/*
 * Writes a tunnel configuration as the key=value lines of a UAPI set request: the interface values
 * first, then one block per public key. Peers are merged before a name is looked up, so an
 * endpoint overridden by a later section is never resolved. The result holds the private key in
 * hex, so callers must treat it as a secret.
 */
#include <string>

#include "base/secure.h"
#include "tunnelconf/engine_config.h"
#include "tunnelconf/peer_merge.h"

namespace hl {
namespace {

void addLine(std::string& text, std::string_view key, std::string_view value) {
  text.append(key);
  text += '=';
  text.append(value);
  text += '\n';
}

// Zero means unset here, so a value of 0 leaves no line.
void addIfSet(std::string& text, std::string_view key, uint32_t value) {
  if (value != 0) addLine(text, key, std::to_string(value));
}

std::string endpointText(const std::string& address, uint16_t port) {
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
  return address + ":" + std::to_string(port);
}

}  // namespace

Result<std::string> BuildUapiSetText(const TunnelConfig& config, EndpointResolver& resolver) {
  const TunnelInterface& in = config.interface;
  std::string text;
  addLine(text, "private_key", in.privateKey.hex());
  addIfSet(text, "listen_port", in.listenPort);
  addIfSet(text, "jc", in.jc);
  addIfSet(text, "jmin", in.jmin);
  addIfSet(text, "jmax", in.jmax);
  addIfSet(text, "s1", in.s1);
  addIfSet(text, "s2", in.s2);
  addIfSet(text, "h1", in.h1);
  addIfSet(text, "h2", in.h2);
  addIfSet(text, "h3", in.h3);
  addIfSet(text, "h4", in.h4);
  if (!config.peers.empty()) addLine(text, "replace_peers", "true");
  for (const TunnelPeer& peer : PeersMergedByPublicKey(config.peers)) {
    // Opens the peer's block: the lines after it apply to this key, so it must come first.
    addLine(text, "public_key", peer.publicKey.hex());
    if (!peer.presharedKey.isZero()) addLine(text, "preshared_key", peer.presharedKey.hex());
    if (!peer.endpoint.host.empty()) {
      auto address = resolver.ResolveEndpointHost(peer.endpoint.host);
      if (!address) {
        // The text already holds key material, so it is wiped before the error is returned.
        wipe(text);
        return address.error();
      }
      addLine(text, "endpoint", endpointText(*address, peer.endpoint.port));
    }
    // Written even when 0, which turns keepalives off.
    addLine(text, "persistent_keepalive_interval", std::to_string(peer.persistentKeepalive));
    if (!peer.allowedIPs.empty()) {
      addLine(text, "replace_allowed_ips", "true");
      for (const IpPrefix& prefix : peer.allowedIPs) addLine(text, "allowed_ip", prefix.text());
    }
  }
  return text;
}

}  // namespace hl
