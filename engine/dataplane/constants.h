// The protocol's limits and timer constants.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/clock.h"

namespace hl::engine::dataplane {

using std::chrono::milliseconds;
using std::chrono::seconds;

inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);
inline constexpr Nanos kRekeyAfterTime = seconds(120);
inline constexpr Nanos kRejectAfterTime = seconds(180);
inline constexpr Nanos kRekeyAttemptTime = seconds(90);
inline constexpr Nanos kRekeyTimeout = seconds(5);
inline constexpr Nanos kKeepaliveTimeout = seconds(10);
inline constexpr Nanos kMaxRekeyJitter = milliseconds(334);
// A responder takes at most one initiation per peer in this time (a replayed-flood guard).
inline constexpr Nanos kMinInitiationInterval = milliseconds(20);
// Packets waiting for a handshake, per peer; the oldest go first when it overflows.
inline constexpr size_t kMaxStagedPackets = 128;

}  // namespace hl::engine::dataplane
