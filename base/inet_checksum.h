// The Internet checksum (RFC 1071) and its incremental update (RFC 1624), as small named helpers
// that packet rewriters compose: a one's-complement sum over spans, an addition of two sums, the
// complemented checksum, and the update of a stored checksum when some covered bytes change.
#pragma once

#include <cstdint>
#include <span>

namespace hl {

// One's-complement addition of two 16-bit values with the carry folded back in.
constexpr uint16_t ones_add(uint16_t a, uint16_t b) {
  const uint32_t sum = uint32_t{a} + b;
  return static_cast<uint16_t>((sum & 0xffff) + (sum >> 16));
}

// One's-complement sum of `bytes` read as big-endian 16-bit words (an odd last byte is padded with
// a zero byte), added to `sum`. Not complemented, so partial sums of even-length pieces chain.
uint16_t ones_sum(std::span<const uint8_t> bytes, uint16_t sum = 0);

// The checksum to store for `bytes` (whose checksum field, if any, holds zero).
inline uint16_t internet_checksum(std::span<const uint8_t> bytes) {
  return static_cast<uint16_t>(~ones_sum(bytes));
}

// RFC 1624 equation 3: the stored checksum after covered bytes `old_bytes` became `new_bytes`
// (both the same even length, at an even offset of the covered data). Unlike recomputing, it keeps
// a corrupt packet detectably corrupt, and it works on a fragment that lacks the rest of the data.
uint16_t checksum_adjust(uint16_t checksum, std::span<const uint8_t> old_bytes,
                         std::span<const uint8_t> new_bytes);

}  // namespace hl
