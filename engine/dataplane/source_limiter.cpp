/*
 * Limits each source with a bucket whose credit is measured in time: it grows with the clock up to
 * a full burst, and each accepted call spends one interval. When the table is full, buckets that
 * have refilled are dropped to make room.
 */
#include "engine/dataplane/source_limiter.h"

#include <algorithm>
#include <chrono>

namespace hl::engine::dataplane {
namespace {

constexpr Nanos kInterval = Nanos(std::chrono::seconds(1)) / SourceLimiter::kPerSecond;
constexpr Nanos kFullCredit = kInterval * SourceLimiter::kBurst;

Nanos creditAt(Nanos credit, Nanos updated, Nanos now) {
  return std::min(kFullCredit, credit + (now - updated));
}

}  // namespace

SourceLimiter::Key SourceLimiter::keyOf(const IpAddress& source) {
  // IPv6 sources share a bucket per 64-bit prefix.
  const size_t size = source.isV4() ? 4 : 8;
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value = value << 8 | source.bytes()[i];
  return {source.isV6(), value};
}

bool SourceLimiter::take(const IpAddress& source, Nanos now) {
  const Key key = keyOf(source);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxSources) forgetIdle(now);
    // Still full after the sweep: new sources are refused, while known ones keep their buckets.
    if (buckets_.size() >= kMaxSources) return false;
    it = buckets_.emplace(key, Bucket{kFullCredit, now}).first;
  }
  Bucket& bucket = it->second;
  bucket.credit = creditAt(bucket.credit, bucket.updated, now);
  bucket.updated = now;
  if (bucket.credit < kInterval) return false;
  bucket.credit -= kInterval;
  return true;
}

void SourceLimiter::forgetIdle(Nanos now) {
  // At most one sweep a second, so a stream of new sources does not scan the table on each call.
  if (swept_ && now - sweptAt_ < std::chrono::seconds(1)) return;
  swept_ = true;
  sweptAt_ = now;
  std::erase_if(buckets_, [now](const auto& entry) {
    // A full bucket equals a new one, so forgetting it changes nothing for its source.
    return creditAt(entry.second.credit, entry.second.updated, now) >= kFullCredit;
  });
}

}  // namespace hl::engine::dataplane
