#include "tests/e2e/relay/impairments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace hl::relay {
namespace {

using std::chrono::milliseconds;

constexpr size_t kIpv4Overhead = 28;

// A transport-sized datagram that carries its number.
std::vector<uint8_t> numbered(uint32_t number, size_t size = 100) {
  std::vector<uint8_t> bytes(size, 0xab);
  bytes[0] = 4;  // a transport message: never a handshake
  bytes[1] = bytes[2] = bytes[3] = 0;
  std::memcpy(&bytes[4], &number, sizeof number);
  return bytes;
}

uint32_t numberOf(std::span<const uint8_t> bytes) {
  uint32_t number = 0;
  std::memcpy(&number, &bytes[4], sizeof number);
  return number;
}

struct Departure {
  Clock::time_point at;
  std::vector<uint8_t> bytes;
};

// Sends `count` datagrams into the path one every `gap`, then lets time run on until nothing
// waits; gives what left, in order, with when.
std::vector<Departure> run(ImpairedPath& path, uint32_t count,
                           std::chrono::microseconds gap = std::chrono::microseconds(100),
                           size_t size = 100) {
  std::vector<Departure> out;
  Clock::time_point now{};
  auto drain = [&] {
    path.releaseHeld(now);
    const size_t due = path.dueCount(now, SIZE_MAX);
    for (size_t i = 0; i < due; ++i) {
      const auto bytes = path.queued(i);
      out.push_back({now, {bytes.begin(), bytes.end()}});
    }
    path.popFront(due);
  };
  for (uint32_t n = 0; n < count; ++n) {
    path.arrive(numbered(n, size), now);
    drain();
    now += gap;
  }
  while (auto next = path.nextEvent()) {
    now = std::max(now, *next);
    drain();
  }
  return out;
}

std::vector<uint32_t> numbers(const std::vector<Departure>& departures) {
  std::vector<uint32_t> out;
  for (const Departure& d : departures) out.push_back(numberOf(d.bytes));
  return out;
}

TEST(ImpairedPath, DelayWithJitterKeepsOrderAndBounds) {
  Impairments impairments;
  impairments.delay = milliseconds(5);
  impairments.jitter = milliseconds(4);
  ImpairedPath path(impairments, 7, kIpv4Overhead);
  const auto out = run(path, 2000, std::chrono::microseconds(50));
  ASSERT_EQ(out.size(), 2000u);
  std::vector<uint32_t> expected(2000);
  for (uint32_t n = 0; n < 2000; ++n) expected[n] = n;
  EXPECT_EQ(numbers(out), expected);
  Clock::duration longest{}, shortest = Clock::duration::max();
  for (uint32_t n = 0; n < 2000; ++n) {
    const auto waited = out[n].at - (Clock::time_point{} + n * std::chrono::microseconds(50));
    longest = std::max(longest, waited);
    shortest = std::min(shortest, waited);
  }
  EXPECT_GE(shortest, milliseconds(1));
  EXPECT_LE(longest, milliseconds(9) + std::chrono::microseconds(50));
  EXPECT_GT(longest - shortest, milliseconds(3));  // the jitter is there
}

TEST(ImpairedPath, LossAndDuplicationAtTheirRatesCountedAndInOrder) {
  Impairments impairments;
  impairments.loss = 0.05;
  impairments.duplicate = 0.02;
  ImpairedPath path(impairments, 3, kIpv4Overhead);
  const uint32_t count = 100000;
  const auto order = numbers(run(path, count));
  const PathCounts& counts = path.counts();
  EXPECT_EQ(counts.received, count);
  EXPECT_NEAR(static_cast<double>(counts.lost) / count, 0.05, 0.005);
  EXPECT_NEAR(static_cast<double>(counts.duplicated) / count, 0.02, 0.003);
  EXPECT_EQ(order.size(), counts.received - counts.lost + counts.duplicated);
  uint64_t copies = 0;
  for (size_t i = 1; i < order.size(); ++i) {
    ASSERT_LE(order[i - 1], order[i]) << "at " << i;  // in order, a copy right behind its original
    copies += order[i - 1] == order[i];
  }
  EXPECT_EQ(copies, counts.duplicated);
}

TEST(ImpairedPath, CorruptionFlipsOneBitOfTheCountedDatagrams) {
  Impairments impairments;
  impairments.corrupt = 0.01;
  ImpairedPath path(impairments, 4, kIpv4Overhead);
  const uint32_t count = 50000;
  const auto out = run(path, count);
  ASSERT_EQ(out.size(), count);
  uint64_t corrupted = 0;
  for (uint32_t n = 0; n < count; ++n) {
    const auto sent = numbered(n);
    size_t flipped = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      flipped += static_cast<size_t>(std::popcount<uint8_t>(sent[i] ^ out[n].bytes[i]));
    }
    ASSERT_LE(flipped, 1u) << n;
    corrupted += flipped;
  }
  EXPECT_EQ(corrupted, path.counts().corrupted);
  EXPECT_NEAR(static_cast<double>(corrupted) / count, 0.01, 0.002);
}

TEST(ImpairedPath, ReorderingStaysInsideTheWindow) {
  for (size_t window : {1u, 3u, 16u}) {
    Impairments impairments;
    impairments.reorder = 0.1;
    impairments.window = window;
    ImpairedPath path(impairments, 11, kIpv4Overhead);
    const uint32_t count = 20000;
    const auto order = numbers(run(path, count));
    ASSERT_EQ(order.size(), count);
    std::vector<uint32_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t n = 0; n < count; ++n) ASSERT_EQ(sorted[n], n);
    // How many later datagrams left before each one.
    size_t reordered = 0;
    std::vector<size_t> position(count);
    for (size_t i = 0; i < count; ++i) position[order[i]] = i;
    for (uint32_t n = 0; n < count; ++n) {
      size_t overtakers = 0;
      for (size_t i = 0; i < position[n]; ++i) overtakers += order[i] > n;
      EXPECT_LE(overtakers, window) << "window " << window << ", datagram " << n;
      reordered += overtakers > 0;
    }
    EXPECT_EQ(path.counts().reordered, reordered) << "window " << window;
    EXPECT_NEAR(static_cast<double>(reordered) / count, 0.1, 0.01) << "window " << window;
  }
}

TEST(ImpairedPath, AHeldDatagramGoesOnAloneWhenNothingOvertakesIt) {
  Impairments impairments;
  impairments.reorder = 1;
  ImpairedPath path(impairments, 5, kIpv4Overhead);
  const Clock::time_point start{};
  path.arrive(numbered(1), start);
  EXPECT_EQ(path.dueCount(start, SIZE_MAX), 0u);
  ASSERT_EQ(path.nextEvent(), start + ImpairedPath::kLongestHold);
  path.releaseHeld(start + ImpairedPath::kLongestHold);
  EXPECT_EQ(path.dueCount(start + ImpairedPath::kLongestHold, SIZE_MAX), 1u);
  EXPECT_EQ(path.counts().reordered, 0u);
}

TEST(ImpairedPath, TheLargestPacketThatPassesIsTheMtu) {
  struct Case {
    size_t overhead, mtu, size;
    bool passes;
  } cases[] = {
      {28, 1420, 1392, true},
      {28, 1420, 1393, false},  // IPv4
      {48, 1420, 1372, true},
      {48, 1420, 1373, false},  // IPv6: 20 more header bytes
  };
  for (const Case& c : cases) {
    Impairments impairments;
    impairments.mtu = c.mtu;
    ImpairedPath path(impairments, 1, c.overhead);
    path.arrive(numbered(0, c.size), Clock::time_point{});
    EXPECT_EQ(path.dueCount(Clock::time_point{}, SIZE_MAX), c.passes ? 1u : 0u) << c.size;
    EXPECT_EQ(path.counts().tooBig, c.passes ? 0u : 1u) << c.size;
  }
}

TEST(ImpairedPath, AnOutageDropsEverythingForItsLength) {
  Impairments impairments;
  impairments.outage = milliseconds(100);
  ImpairedPath path(impairments, 1, kIpv4Overhead);
  const Clock::time_point start{};
  path.arrive(numbered(0), start);
  path.startOutage(start);
  path.arrive(numbered(1), start);
  path.arrive(numbered(2), start + milliseconds(99));
  path.arrive(numbered(3), start + milliseconds(100));
  EXPECT_EQ(path.counts().duringOutage, 2u);
  ASSERT_EQ(path.dueCount(start + milliseconds(100), SIZE_MAX), 2u);
  EXPECT_EQ(numberOf(path.queued(0)), 0u);
  EXPECT_EQ(numberOf(path.queued(1)), 3u);
}

TEST(ImpairedPath, HandshakesOnlySparesOtherMessages) {
  Impairments impairments;
  impairments.loss = 1;
  impairments.handshakesOnly = true;
  ImpairedPath path(impairments, 1, kIpv4Overhead);
  std::vector<uint8_t> initiation(148, 0), response(92, 0), cookie(64, 0), odd(147, 0);
  initiation[0] = 1;
  response[0] = 2;
  cookie[0] = 3;
  odd[0] = 1;  // a type 1 of the wrong size is not a handshake message
  for (const auto& datagram : {initiation, response, cookie, odd, numbered(0)}) {
    path.arrive(datagram, Clock::time_point{});
  }
  EXPECT_EQ(path.counts().lost, 3u);
  EXPECT_EQ(path.dueCount(Clock::time_point{}, SIZE_MAX), 2u);
}

TEST(ImpairedPath, TheSeedDecides) {
  auto lostOnes = [](uint64_t seed) {
    Impairments impairments;
    impairments.loss = 0.3;
    ImpairedPath path(impairments, seed, kIpv4Overhead);
    return numbers(run(path, 200));
  };
  EXPECT_EQ(lostOnes(1), lostOnes(1));
  EXPECT_NE(lostOnes(1), lostOnes(2));
}

}  // namespace
}  // namespace hl::relay
