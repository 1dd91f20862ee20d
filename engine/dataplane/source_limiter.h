// Under load, the handshakes of one source (an IPv4 address, or an IPv6 /64, which one host
// usually holds whole) are admitted at a bounded rate, so that no source can use up the
// handshake budget of all. Sources are proven by a cookie before they are counted here.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "base/clock.h"
#include "base/ip.h"

namespace hl::engine::dataplane {

class SourceLimiter {
 public:
  static constexpr uint32_t kPerSecond = 20;
  static constexpr uint32_t kBurst = 5;
  // Sources followed at once; a new one beyond them is refused until some fall idle.
  static constexpr size_t kMaxSources = 4096;

  // Takes one handshake of `source`'s allowance; false when it has none left.
  bool take(const IpAddress& source, Nanos now);

 private:
  using Key = std::pair<bool, uint64_t>;  // IPv6, then the address or the /64
  struct Bucket {
    Nanos credit{0};  // time's worth of handshakes, up to kBurst of them
    Nanos updated{0};
  };

  static Key keyOf(const IpAddress& source);
  // Forgets the sources whose allowance is whole again; at most once a second.
  void forgetIdle(Nanos now);

  std::map<Key, Bucket> buckets_;
  Nanos sweptAt_{0};
  bool swept_ = false;
};

}  // namespace hl::engine::dataplane
