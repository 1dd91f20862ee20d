// The configuration in each engine's own form: UAPI set text for the user-space engine, the
// driver's binary configuration buffer for WireGuardNT.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "tunnelconf/config.h"
#include "tunnelconf/resolve.h"

namespace hl {

// Both builders give sections that share a public key as one peer (PeersMergedByPublicKey).

// key=value lines for the engine's set operation, without "set=1" and the closing empty line.
// Fails only when an endpoint host does not resolve.
Result<std::string> BuildUapiSetText(const TunnelConfig& config, EndpointResolver& resolver);

// The driver's buffer: the interface record, then per peer its record and its allowed IPs.
// Endpoint hosts must already be resolved to addresses.
std::vector<uint8_t> BuildDriverConfiguration(const TunnelConfig& config);

}  // namespace hl
