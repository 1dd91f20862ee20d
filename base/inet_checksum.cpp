#include "base/inet_checksum.h"

#include <bit>
#include <cstring>

namespace hl {

namespace {

uint16_t fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

}  // namespace

uint16_t ones_sum(std::span<const uint8_t> bytes, uint16_t sum) {
  // Words are summed in the machine's byte order and the folded result swapped once at the end:
  // the one's-complement sum commutes with byte swapping (RFC 1071, section 2.B).
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  uint64_t acc = 0;
  size_t i = 0;
  // 32-bit halves of 64-bit loads into a 64-bit accumulator cannot overflow for any frame size.
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, sizeof w);
    acc += (w[0] & 0xffffffff) + (w[0] >> 32) + (w[1] & 0xffffffff) + (w[1] >> 32) +
           (w[2] & 0xffffffff) + (w[2] >> 32) + (w[3] & 0xffffffff) + (w[3] >> 32);
  }
  for (; i + 4 <= n; i += 4) {
    uint32_t w;
    std::memcpy(&w, p + i, sizeof w);
    acc += w;
  }
  for (; i + 2 <= n; i += 2) {
    uint16_t w;
    std::memcpy(&w, p + i, sizeof w);
    acc += w;
  }
  uint16_t folded = fold(acc);
  if constexpr (std::endian::native == std::endian::little) {
    folded = static_cast<uint16_t>((folded << 8) | (folded >> 8));
  }
  if (i < n) folded = ones_add(folded, static_cast<uint16_t>(p[i] << 8));
  return ones_add(folded, sum);
}

uint16_t checksum_adjust(uint16_t checksum, std::span<const uint8_t> old_bytes,
                         std::span<const uint8_t> new_bytes) {
  // HC' = ~(~HC + ~m + m'); the sum of complements is the complement of the sum.
  uint16_t sum = static_cast<uint16_t>(~checksum);
  sum = ones_add(sum, static_cast<uint16_t>(~ones_sum(old_bytes)));
  sum = ones_add(sum, ones_sum(new_bytes));
  return static_cast<uint16_t>(~sum);
}

}  // namespace hl
