#include "base/inet_checksum.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hl {

namespace {

uint16_t fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// The one's-complement sum, not yet folded, of the 32-bit words (in the machine's byte order) of
// the 32-byte blocks at the front of `bytes`; `done` is set to the bytes they span.
#if defined(__SSE2__)
uint64_t block_sum(std::span<const uint8_t> bytes, size_t& done) {
  done = 0;
  if (bytes.size() < 32) return 0;
  // Each 32-bit word is widened into a 64-bit lane of one of four accumulators; their sum cannot
  // overflow before 2^30 blocks.
  const __m128i zero = _mm_setzero_si128();
  __m128i sums[4] = {zero, zero, zero, zero};
  for (; done + 32 <= bytes.size(); done += 32) {
    const uint8_t* block = bytes.data() + done;
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16));
    sums[0] = _mm_add_epi64(sums[0], _mm_unpacklo_epi32(low, zero));
    sums[1] = _mm_add_epi64(sums[1], _mm_unpackhi_epi32(low, zero));
    sums[2] = _mm_add_epi64(sums[2], _mm_unpacklo_epi32(high, zero));
    sums[3] = _mm_add_epi64(sums[3], _mm_unpackhi_epi32(high, zero));
  }
  const __m128i total =
      _mm_add_epi64(_mm_add_epi64(sums[0], sums[1]), _mm_add_epi64(sums[2], sums[3]));
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), total);
  return uint64_t{fold(lanes[0])} + fold(lanes[1]);
}
#else
uint64_t block_sum(std::span<const uint8_t> bytes, size_t& done) {
  // 32-bit halves of 64-bit loads into a 64-bit accumulator cannot overflow for any frame size.
  uint64_t sum = 0;
  for (done = 0; done + 32 <= bytes.size(); done += 32) {
    uint64_t w[4];
    std::memcpy(w, bytes.data() + done, sizeof w);
    sum += (w[0] & 0xffffffff) + (w[0] >> 32) + (w[1] & 0xffffffff) + (w[1] >> 32) +
           (w[2] & 0xffffffff) + (w[2] >> 32) + (w[3] & 0xffffffff) + (w[3] >> 32);
  }
  return sum;
}
#endif

}  // namespace

uint16_t ones_sum(std::span<const uint8_t> bytes, uint16_t sum) {
  // Words are summed in the machine's byte order and the folded result swapped once at the end:
  // the one's-complement sum commutes with byte swapping (RFC 1071, section 2.B).
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  uint64_t acc = block_sum(bytes, i);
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
