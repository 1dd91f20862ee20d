#include "tests/e2e/relay/impairments.h"

#include <algorithm>

namespace hl::relay {
namespace {

// Each impairment draws from a stream of its own, so that asking for one more impairment does
// not change the decisions of the others.
uint64_t streamSeed(uint64_t seed, uint64_t kind) {
  return RandomStream(seed ^ (kind * 0x632be59bd9b4e019ULL)).next();
}

}  // namespace

bool isHandshakeMessage(std::span<const uint8_t> datagram) {
  if (datagram.size() < 4 || datagram[1] != 0 || datagram[2] != 0 || datagram[3] != 0) {
    return false;
  }
  switch (datagram[0]) {
    case 1:
      return datagram.size() == 148;
    case 2:
      return datagram.size() == 92;
    case 3:
      return datagram.size() == 64;
    default:
      return false;
  }
}

ImpairedPath::ImpairedPath(const Impairments& impairments, uint64_t seed, size_t ipOverhead)
    : impairments_(impairments),
      ipOverhead_(ipOverhead),
      lossStream_(streamSeed(seed, 1)),
      reorderStream_(streamSeed(seed, 2)),
      duplicateStream_(streamSeed(seed, 3)),
      corruptStream_(streamSeed(seed, 4)),
      delayStream_(streamSeed(seed, 5)) {}

void ImpairedPath::arrive(std::span<const uint8_t> datagram, Clock::time_point now) {
  ++counts_.received;
  if (now < outageEnd_) {
    ++counts_.duringOutage;
    return;
  }
  if (impairments_.mtu != 0 && datagram.size() + ipOverhead_ > impairments_.mtu) {
    ++counts_.tooBig;
    return;
  }
  const bool impaired = !impairments_.handshakesOnly || isHandshakeMessage(datagram);
  if (impaired && lossStream_.chance(impairments_.loss)) {
    ++counts_.lost;
    return;
  }
  std::vector<uint8_t> bytes = copyOf(datagram);
  if (impaired && !bytes.empty() && corruptStream_.chance(impairments_.corrupt)) {
    flipOneBit(bytes);
    ++counts_.corrupted;
  }
  const bool twice = impaired && duplicateStream_.chance(impairments_.duplicate);
  std::vector<uint8_t> copy = twice ? copyOf(bytes) : std::vector<uint8_t>{};
  pass(std::move(bytes), now, impaired);
  if (twice) {
    ++counts_.duplicated;
    pass(std::move(copy), now, impaired);
  }
}

void ImpairedPath::pass(std::vector<uint8_t> bytes, Clock::time_point now, bool impaired) {
  const uint64_t arrival = nextArrival_++;
  if (impaired && reorderStream_.chance(impairments_.reorder)) {
    const size_t overtakes = 1 + reorderStream_.below(impairments_.window);
    held_.push_back({arrival, overtakes, 0, now + kLongestHold, std::move(bytes)});
    return;
  }
  depart(std::move(bytes), arrival, now);
}

void ImpairedPath::depart(std::vector<uint8_t> bytes, uint64_t arrival, Clock::time_point now) {
  enqueue(std::move(bytes), now);
  // Each held datagram that arrived earlier has been overtaken once more; one that has waited
  // out its count leaves, and overtakes the held ones before it in turn.
  size_t i = 0;
  while (i < held_.size() && held_[i].arrival < arrival) {
    Held& held = held_[i];
    ++held.overtaken;
    if (--held.overtakesLeft > 0) {
      ++i;
      continue;
    }
    const std::optional<uint64_t> following =
        i + 1 < held_.size() ? std::optional(held_[i + 1].arrival) : std::nullopt;
    Held leaving = std::move(held);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
    ++counts_.reordered;
    depart(std::move(leaving.bytes), leaving.arrival, now);
    i = following ? firstHeldFrom(*following) : held_.size();
  }
}

size_t ImpairedPath::firstHeldFrom(uint64_t arrival) const {
  return static_cast<size_t>(
      std::lower_bound(held_.begin(), held_.end(), arrival,
                       [](const Held& held, uint64_t value) { return held.arrival < value; }) -
      held_.begin());
}

void ImpairedPath::releaseHeld(Clock::time_point now) {
  // Deadlines follow arrival: those due lead the list.
  while (!held_.empty() && held_.front().deadline <= now) {
    Held leaving = std::move(held_.front());
    held_.erase(held_.begin());
    if (leaving.overtaken > 0) ++counts_.reordered;
    depart(std::move(leaving.bytes), leaving.arrival, now);
  }
}

void ImpairedPath::enqueue(std::vector<uint8_t> bytes, Clock::time_point now) {
  auto delay = impairments_.delay;
  if (impairments_.jitter.count() > 0) {
    const double offset = (delayStream_.uniform() * 2 - 1) * impairments_.jitter.count();
    delay += std::chrono::nanoseconds(static_cast<int64_t>(offset));
  }
  lastDue_ = std::max(lastDue_, now + delay);
  ready_.push_back({lastDue_, std::move(bytes)});
}

void ImpairedPath::flipOneBit(std::vector<uint8_t>& bytes) {
  const uint64_t bit = corruptStream_.below(bytes.size() * 8);
  bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
}

std::vector<uint8_t> ImpairedPath::copyOf(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> copy;
  if (!spare_.empty()) {
    copy = std::move(spare_.back());
    spare_.pop_back();
  }
  copy.assign(bytes.begin(), bytes.end());
  return copy;
}

size_t ImpairedPath::dueCount(Clock::time_point now, size_t limit) const {
  size_t count = 0;
  while (count < std::min(limit, ready_.size()) && ready_[count].due <= now) ++count;
  return count;
}

void ImpairedPath::popFront(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    spare_.push_back(std::move(ready_.front().bytes));
    ready_.pop_front();
  }
}

std::optional<Clock::time_point> ImpairedPath::nextEvent() const {
  std::optional<Clock::time_point> next;
  if (!ready_.empty()) next = ready_.front().due;
  for (const Held& held : held_) {
    if (!next || held.deadline < *next) next = held.deadline;
  }
  return next;
}

}  // namespace hl::relay
