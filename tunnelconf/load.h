// Loading a configuration file, plain or DPAPI-protected.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/dpapi.h"
#include "tunnelconf/config.h"
#include "tunnelconf/variant.h"

namespace hl {

// Name from the path, read, decrypt when the path ends in ".conf.dpapi", parse.
Result<TunnelConfig> LoadTunnelConfig(std::string_view path, Variant variant, Dpapi& dpapi);

// The plain bytes of a DPAPI blob whose stored description must be the tunnel name.
Result<std::vector<uint8_t>> DecryptConfigBlob(std::span<const uint8_t> blob,
                                               std::string_view name, Dpapi& dpapi);

// Drops repeated entries (same canonical text) from the addresses, DNS servers and each peer's
// allowed IPs, keeping the first of each.
void RemoveDuplicateEntries(TunnelConfig& config);

}  // namespace hl
