// Allowed IPs: prefixes of either family that route to one peer.
#pragma once

#include <optional>
#include <string_view>

#include "base/ip.h"

namespace hl::engine {

// "address/length" without a zone. Host bits are cleared: an allowed IP names a range, so
// 10.1.2.3/8 and 10.0.0.0/8 are the same entry.
std::optional<IpPrefix> parseAllowedIp(std::string_view text);

// A strict order on prefixes (family, address bytes, length) for sets and maps.
struct PrefixLess {
  bool operator()(const IpPrefix& a, const IpPrefix& b) const;
};

}  // namespace hl::engine
