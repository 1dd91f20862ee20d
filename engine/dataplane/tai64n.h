// TAI64N time stamps of handshake initiations: 8 bytes of seconds (big-endian, TAI64 label) and
// 4 bytes of nanoseconds, so that byte order is time order.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace hl::engine::dataplane {

using Tai64n = std::array<uint8_t, 12>;

// `sinceEpoch` is the wall-clock time since the Unix epoch.
Tai64n tai64n(std::chrono::nanoseconds sinceEpoch);
// Byte-wise (= chronological) comparison; not secret, so an ordinary comparison.
bool isAfter(const Tai64n& a, const Tai64n& b);
// `now`, or one step after `previous` when the clock has not moved past it: an initiator's time
// stamps must grow strictly.
Tai64n laterOf(const Tai64n& now, const Tai64n& previous);

}  // namespace hl::engine::dataplane
