// The AmneziaWG obfuscation values and the rule that keeps the message kinds distinguishable.
//
// On the wire: before each handshake initiation `jc` junk datagrams of a random length in
// [jmin, jmax]; the initiation prefixed by `s1` random bytes and the response by `s2`; h1-h4 in
// place of the message types 1-4. All zero is plain WireGuard.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace hl::engine {

struct Obfuscation {
  uint16_t jc = 0;
  uint16_t jmin = 0;
  uint16_t jmax = 0;
  uint16_t s1 = 0;
  uint16_t s2 = 0;
  uint32_t h1 = 0;
  uint32_t h2 = 0;
  uint32_t h3 = 0;
  uint32_t h4 = 0;

  friend bool operator==(const Obfuscation&, const Obfuscation&) = default;
};

// Sizes of the unprefixed handshake messages.
inline constexpr uint32_t kInitiationSize = 148;
inline constexpr uint32_t kResponseSize = 92;
// The largest UDP payload that both IPv4 and IPv6 can carry without jumbograms.
inline constexpr uint32_t kMaxDatagramPayload = 65507;
// What one initiation may send as junk: a count, and bytes at most (jc * jmax), so that a
// handshake cannot turn into a flood of its own.
inline constexpr uint32_t kMaxJunkCount = 128;
inline constexpr uint32_t kMaxJunkBytes = 256 * 1024;

// The header written in place of message type `kind` (1-4): the configured value, or the
// plain type when it is zero.
uint32_t effectiveHeader(const Obfuscation& values, int kind);

// Refuses values under which a receiver could not tell the kinds apart or a message cannot be
// sent:
//   - two of the four effective headers are equal;
//   - s1 + 148 == s2 + 92 (initiation and response would have the same length, so only a
//     header at different offsets would separate them, and the random prefix can forge it);
//   - jmin > jmax;
//   - jc > 128, or jc * jmax beyond 256 KiB (the junk of one initiation);
//   - jmax, s1 + 148 or s2 + 92 exceeds the largest UDP payload (65507 bytes).
// The error names the rule that failed.
Error checkObfuscation(const Obfuscation& values);

}  // namespace hl::engine
