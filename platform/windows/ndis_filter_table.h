// The driver's static filter table (STATIC_FILTER_TABLE) built from the port's rules, in the
// packed layout SetPacketFilterTable takes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/ndisapi.h"

namespace hl::ndis {

// The table's bytes; none when a rule cannot be expressed (a match on addresses or a protocol
// without the family that says how to read them, or an address of the other family).
std::optional<std::vector<uint8_t>> filterTable(std::span<const StaticFilter> rules);

}  // namespace hl::ndis
