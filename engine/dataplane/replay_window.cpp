/*
 * Marks each accepted counter as one bit in a ring of blocks, clearing the blocks it moves into
 * first.
 */
#include "engine/dataplane/replay_window.h"

#include <algorithm>

namespace hl::engine::dataplane {

bool ReplayWindow::accept(uint64_t counter) {
  const uint64_t block = counter / kBlockBits;
  if (counter > greatest_) {
    const uint64_t current = greatest_ / kBlockBits;
    // Capped at one full turn of the ring. From 10 to 200 it clears blocks 1 to 3.
    const uint64_t advance = std::min(block - current, kBlocks);
    for (uint64_t i = 1; i <= advance; ++i) blocks_[(current + i) % kBlocks] = 0;
    greatest_ = counter;
  } else if (greatest_ - counter > kSize) {
    return false;
  }
  const uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  uint64_t& word = blocks_[block % kBlocks];
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace hl::engine::dataplane
