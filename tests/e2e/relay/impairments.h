// What the bad network does to the datagrams of one direction. Every decision comes from a seed,
// so a run can be repeated, and every decision is counted, so a test can check its assertions
// against what really happened. Order is kept unless reordering is asked for: jitter never lets
// a datagram overtake an earlier one.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/e2e/relay/random_stream.h"

namespace hl::relay {

using Clock = std::chrono::steady_clock;

struct Impairments {
  double loss = 0;
  double reorder = 0;
  size_t window = 8;  // a reordered datagram is overtaken by 1 to `window` later ones
  double duplicate = 0;
  double corrupt = 0;  // one bit flipped
  std::chrono::nanoseconds delay{0};
  std::chrono::nanoseconds jitter{0};  // at most the delay
  size_t mtu = 0;                      // the largest IP packet that passes; 0: no limit
  std::chrono::nanoseconds outage{0};  // the length of an outage once one is started
  bool handshakesOnly = false;  // loss, reordering, duplication, corruption spare other messages
  std::string capture;          // file that keeps every datagram received
  std::string replay;           // file of datagrams sent on request
};

struct PathCounts {
  uint64_t received = 0;
  uint64_t sent = 0;
  uint64_t lost = 0;
  uint64_t tooBig = 0;
  uint64_t duringOutage = 0;
  uint64_t reordered = 0;  // left after at least one datagram that arrived later
  uint64_t duplicated = 0;
  uint64_t corrupted = 0;
  uint64_t replayed = 0;
};

// WireGuard's handshake initiation, response and cookie reply, by type and exact size.
bool isHandshakeMessage(std::span<const uint8_t> datagram);

class ImpairedPath {
 public:
  // `ipOverhead`: the IP and UDP header bytes the path adds to each datagram.
  ImpairedPath(const Impairments& impairments, uint64_t seed, size_t ipOverhead);

  void arrive(std::span<const uint8_t> datagram, Clock::time_point now);
  void startOutage(Clock::time_point now) { outageEnd_ = now + impairments_.outage; }
  // Held datagrams that waited their longest go on (a reordered one is not held for ever when
  // no later datagram comes).
  void releaseHeld(Clock::time_point now);

  // How many of the first `limit` queued datagrams are due at `now`: the due ones lead the queue,
  // in the order they leave.
  size_t dueCount(Clock::time_point now, size_t limit) const;
  std::span<const uint8_t> queued(size_t index) const { return ready_[index].bytes; }
  // Takes the first `count` queued datagrams off the queue (the caller counts what it sent).
  void popFront(size_t count);
  // When the next datagram falls due or a held one must go on; nullopt when nothing waits.
  std::optional<Clock::time_point> nextEvent() const;

  const PathCounts& counts() const { return counts_; }
  PathCounts& counts() { return counts_; }

  static constexpr std::chrono::milliseconds kLongestHold{20};

 private:
  struct Queued {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
  };
  struct Held {
    uint64_t arrival;
    size_t overtakesLeft;
    size_t overtaken = 0;
    Clock::time_point deadline;
    std::vector<uint8_t> bytes;
  };

  void pass(std::vector<uint8_t> bytes, Clock::time_point now, bool impaired);
  // Queues a datagram to leave; the held ones it overtakes may leave with it.
  void depart(std::vector<uint8_t> bytes, uint64_t arrival, Clock::time_point now);
  size_t firstHeldFrom(uint64_t arrival) const;
  void enqueue(std::vector<uint8_t> bytes, Clock::time_point now);
  void flipOneBit(std::vector<uint8_t>& bytes);
  std::vector<uint8_t> copyOf(std::span<const uint8_t> bytes);

  Impairments impairments_;
  size_t ipOverhead_;
  RandomStream lossStream_, reorderStream_, duplicateStream_, corruptStream_, delayStream_;
  Clock::time_point outageEnd_{};
  Clock::time_point lastDue_{};
  std::deque<Queued> ready_;  // due times never decrease
  std::vector<Held> held_;    // in order of arrival
  uint64_t nextArrival_ = 0;
  std::vector<std::vector<uint8_t>> spare_;  // buffers of sent datagrams, kept for new ones
  PathCounts counts_;
};

}  // namespace hl::relay
