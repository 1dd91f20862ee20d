// The sliding window of received transport counters (RFC 6479): a ring of 64-bit blocks, where
// moving ahead clears whole blocks instead of shifting bits.
#pragma once

#include <array>
#include <cstdint>

namespace hl::engine::dataplane {

class ReplayWindow {
 public:
  static constexpr uint64_t kBlocks = 64;
  static constexpr uint64_t kBlockBits = 64;
  // Counters this far behind the greatest one seen are still accepted once.
  static constexpr uint64_t kSize = (kBlocks - 1) * kBlockBits;

  // Accepts `counter` once: false for a counter seen before or too old for the window. Call
  // only for authenticated packets, so that forged counters cannot move the window.
  bool accept(uint64_t counter);

 private:
  std::array<uint64_t, kBlocks> blocks_{};
  uint64_t greatest_ = 0;
};

}  // namespace hl::engine::dataplane
