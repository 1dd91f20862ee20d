// The driver's static filter rules for one controller pass.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/ndisapi.h"

namespace hl::wardhook {

// "a.b.c.d/n" or an IPv6 prefix; a text without a length is one host. Nothing when invalid.
std::optional<IpSubnet> parse_subnet(std::string_view text);

// True when a destination address (4 or 16 bytes, network order) is one the kill switch's
// rules let out whatever sends to it: the local networks and link-local multicast.
bool kill_switch_lets_out(std::span<const uint8_t> destination);

// The rules in the order the driver must see them (the kit appends its final pass rule).
std::vector<StaticFilter> kill_switch_rules(bool vpn_active, bool kill_switch,
                                            uint64_t default_adapter, uint64_t non_vpn_adapter);

}  // namespace hl::wardhook
