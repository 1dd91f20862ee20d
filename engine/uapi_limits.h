// Bounds on what a configuration request may hold, so hostile input costs bounded memory.
#pragma once

#include <cstddef>

namespace hl::engine {

// The longest valid line is an endpoint with a zoned IPv6 address, well under this.
inline constexpr size_t kMaxLineBytes = 1024;
// Room for thousands of peers with their allowed IPs.
inline constexpr size_t kMaxRequestBytes = size_t{8} << 20;

}  // namespace hl::engine
