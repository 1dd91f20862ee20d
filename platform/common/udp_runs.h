// Runs of outgoing datagrams that one message with UDP segmentation can carry, for the backends
// whose system cuts one message into several datagrams.
#pragma once

#include <span>

#include "platform/udp.h"

namespace hl {

// At most this many datagrams, and no more bytes than an IP packet can carry, in one message.
inline constexpr size_t kMaxSegments = 64;
inline constexpr size_t kMaxSegmentedBytes = 65000;

// How many datagrams from the front of `batch` one segmented message can carry: datagrams to the
// same destination, all of the first one's size but the last, which may be shorter.
inline size_t segmentable(std::span<const UdpOutgoing> batch) {
  const UdpOutgoing& first = batch.front();
  const size_t size = first.bytes.size();
  size_t count = 1;
  size_t total = size;
  while (count < batch.size() && count < kMaxSegments) {
    const UdpOutgoing& next = batch[count];
    if (next.to != first.to || next.port != first.port || next.bytes.empty() ||
        next.bytes.size() > size || total + next.bytes.size() > kMaxSegmentedBytes) {
      break;
    }
    total += next.bytes.size();
    ++count;
    if (next.bytes.size() < size) break;  // a shorter one ends the message
  }
  return count;
}

}  // namespace hl
