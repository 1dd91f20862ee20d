// The adapter GUID derived from the configuration: the same tunnel gets the same GUID on every
// run and every machine.
#pragma once

#include "platform/guid.h"
#include "tunnelconf/config.h"

namespace hl {

// BLAKE2s-256 over a fixed label, the name, the interface's public key and the peers (sorted by
// public key) with their allowed IPs (sorted by family, length, address); the first 16 bytes of
// the digest are the GUID's bytes in memory.
Guid deterministicGUID(const TunnelConfig& config);

}  // namespace hl
