// One peer per public key for the engines: a key given in several [Peer] sections names one peer.
#pragma once

#include <vector>

#include "tunnelconf/config.h"

namespace hl {

// Sections with the same public key become one peer at the place of the first. Its allowed IPs
// are those of all the sections, in order, each canonical text once; the other values are what
// applying the sections in order gives: the last endpoint and the last non-zero preshared key
// that a section sets, and the last section's persistent keepalive.
std::vector<TunnelPeer> PeersMergedByPublicKey(const std::vector<TunnelPeer>& peers);

}  // namespace hl
