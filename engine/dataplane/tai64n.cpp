/*
 * Encodes wall-clock time as big-endian seconds, then nanoseconds, so that one lexicographic
 * comparison orders stamps and a clock that stalls or goes back is met by adding one to the
 * previous stamp.
 */
#include "engine/dataplane/tai64n.h"

#include <algorithm>

namespace hl::engine::dataplane {

Tai64n tai64n(std::chrono::nanoseconds sinceEpoch) {
  // 2^62 marks TAI64 labels; the 10 s are TAI's lead over UTC at the epoch.
  constexpr uint64_t kBase = (uint64_t{1} << 62) + 10;
  // A time before 1970 counts as the epoch, since a negative count would wrap in the unsigned
  // casts below.
  const auto count = sinceEpoch.count() < 0 ? 0 : sinceEpoch.count();
  const uint64_t seconds = kBase + static_cast<uint64_t>(count / 1'000'000'000);
  const uint32_t nanos = static_cast<uint32_t>(count % 1'000'000'000);
  Tai64n out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(seconds >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

bool isAfter(const Tai64n& a, const Tai64n& b) {
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

Tai64n laterOf(const Tai64n& now, const Tai64n& previous) {
  if (isAfter(now, previous)) return now;
  Tai64n next = previous;
  // Adds one with carry from the last byte: an ending of 00 ff becomes 01 00.
  for (size_t i = next.size(); i-- > 0;) {
    if (++next[i] != 0) break;
  }
  return next;
}

}  // namespace hl::engine::dataplane
