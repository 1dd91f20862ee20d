#include "platform/linux/tun_offload.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/linux/tun_offload_test_packets.h"

namespace hl {
namespace {

using namespace hl::test;

Bytes withHeader(const VirtioNetHeader& header, std::span<const uint8_t> packet) {
  Bytes read(VirtioNetHeader::kSize);
  header.write(std::span(read).first<VirtioNetHeader::kSize>());
  read.insert(read.end(), packet.begin(), packet.end());
  return read;
}

// What the kernel hands the device for a TCP send that the stack left to segment: one packet with
// all of the payload and the pseudo-header's sum in the checksum field.
Bytes superPacket(const TcpPacket& whole, uint16_t segmentSize) {
  Bytes packet = build(whole);
  const size_t ip = whole.ipHeader();
  put16(packet, ip + 16, pseudoSum(packet, packet.size() - ip));
  return withHeader({.flags = VirtioNetHeader::kNeedsChecksum,
                     .gsoType = whole.v4 ? VirtioNetHeader::kGsoTcpV4 : VirtioNetHeader::kGsoTcpV6,
                     .headerLength = static_cast<uint16_t>(whole.headers()),
                     .gsoSize = segmentSize,
                     .checksumStart = static_cast<uint16_t>(ip),
                     .checksumOffset = 16},
                    packet);
}

std::vector<Bytes> splitAll(std::span<const uint8_t> read) {
  SegmentSplitter splitter;
  EXPECT_FALSE(splitter.start(read));
  std::vector<Bytes> packets;
  Bytes out(0x10000);
  while (size_t size = splitter.next(out)) packets.emplace_back(out.begin(), out.begin() + size);
  return packets;
}

std::vector<Bytes> coalesce(const std::vector<Bytes>& packets) {
  SegmentCoalescer coalescer;
  for (const Bytes& p : packets) EXPECT_TRUE(coalescer.add(p));
  std::vector<Bytes> writes;
  coalescer.drain([&](std::span<const uint8_t> w) { writes.emplace_back(w.begin(), w.end()); });
  return writes;
}

// The segments a sender would have put on the wire for `whole` cut into `segmentSize` pieces.
std::vector<Bytes> expectedSegments(TcpPacket whole, size_t segmentSize) {
  std::vector<Bytes> segments;
  const Bytes payload = whole.payload;
  const uint8_t flags = whole.flags;
  for (size_t at = 0; at < payload.size(); at += segmentSize) {
    const bool last = at + segmentSize >= payload.size();
    TcpPacket s = whole;
    s.payload.assign(payload.begin() + static_cast<ptrdiff_t>(at),
                     payload.begin() + static_cast<ptrdiff_t>(std::min(payload.size(), at + segmentSize)));
    s.sequence = whole.sequence + static_cast<uint32_t>(at);
    s.id = static_cast<uint16_t>(whole.id + at / segmentSize);
    s.flags = static_cast<uint8_t>(flags & ~(last ? 0 : kPsh | kFin) & ~(at == 0 ? 0 : kCwr));
    segments.push_back(build(s));
  }
  return segments;
}

TEST(SegmentSplitter, CutsASuperPacketAsTheSenderWould) {
  struct Case {
    bool v4;
    size_t payload;
    uint16_t segmentSize;
  };
  for (const Case c : {Case{true, 3000, 1000}, Case{true, 4321, 1368}, Case{false, 2900, 1348},
                       Case{false, 500, 1348}, Case{true, 65000, 1448}}) {
    SCOPED_TRACE(std::to_string(c.v4) + " " + std::to_string(c.payload));
    TcpPacket whole{.v4 = c.v4, .sequence = 0xFFFFF000, .flags = kAck | kPsh | kFin | kCwr,
                    .id = 0xFFFE, .payload = payloadOf(c.payload)};
    const std::vector<Bytes> segments = splitAll(superPacket(whole, c.segmentSize));
    EXPECT_EQ(segments, expectedSegments(whole, c.segmentSize));
    for (const Bytes& s : segments) EXPECT_TRUE(checksumsVerify(s));
  }
}

TEST(SegmentSplitter, CompletesAChecksumLeftToIt) {
  // A UDP datagram whose checksum the kernel left partial: the pseudo-header's sum in the field.
  Bytes packet = build({.payload = payloadOf(1, 0)});
  packet[9] = 17;
  packet.resize(20 + 8 + 5);
  put16(packet, 2, static_cast<uint32_t>(packet.size()));
  put16(packet, 10, 0);
  put16(packet, 10, internet_checksum(std::span(packet).first(20)));
  put16(packet, 24, 13);
  for (size_t i = 28; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i);
  put16(packet, 26, pseudoSum(packet, 13, 17));
  const auto segments = splitAll(withHeader({.flags = VirtioNetHeader::kNeedsChecksum,
                                             .checksumStart = 20,
                                             .checksumOffset = 6},
                                            packet));
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(ones_sum(std::span(segments[0]).subspan(20), pseudoSum(packet, 13, 17)), 0xFFFF);

  // A packet with nothing left to do passes as it is.
  const Bytes plain = build({.payload = payloadOf(10)});
  EXPECT_EQ(splitAll(withHeader({}, plain)), std::vector<Bytes>{plain});
}

TEST(SegmentSplitter, RefusesWhatTheKernelWouldNotMake) {
  const TcpPacket v4{.payload = payloadOf(3000)};
  const Bytes good = superPacket(v4, 1000);
  auto edited = [&](auto edit) {
    Bytes read = good;
    edit(read);
    return read;
  };
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"header only", Bytes(good.begin(), good.begin() + VirtioNetHeader::kSize)},
      {"UDP segmentation", edited([](Bytes& r) { r[1] = 3; })},
      {"type of the other version", edited([](Bytes& r) { r[1] = VirtioNetHeader::kGsoTcpV6; })},
      {"transport not after the IP header", edited([](Bytes& r) { r[6] = 24; })},
      {"no segment size", edited([](Bytes& r) { r[4] = r[5] = 0; })},
      {"TCP header longer than the packet", edited([](Bytes& r) { r.resize(10 + 20 + 30); })},
      {"not TCP", edited([](Bytes& r) { r[10 + 9] = 17; })},
      {"checksum field beyond the packet",
       withHeader({.flags = VirtioNetHeader::kNeedsChecksum, .checksumStart = 60, .checksumOffset = 16},
                  build({.payload = payloadOf(4)}))},
  };
  for (const auto& [name, read] : cases) {
    SegmentSplitter splitter;
    EXPECT_TRUE(splitter.start(read)) << name;
    Bytes out(0x10000);
    EXPECT_EQ(splitter.next(out), 0u) << name;
  }
}

TEST(SegmentSplitter, DropsWhatDoesNotFitTheCallersSpace) {
  SegmentSplitter splitter;
  ASSERT_FALSE(splitter.start(superPacket({.payload = payloadOf(3000)}, 1000)));
  Bytes small(500);
  EXPECT_EQ(splitter.next(small), 0u);
  Bytes enough(2000);
  EXPECT_EQ(splitter.next(enough), 0u);  // the rest went with it
}

TEST(SegmentCoalescer, MergesAStreamThatSplitsBackIntoTheSamePackets) {
  for (bool v4 : {true, false}) {
    SCOPED_TRACE(v4 ? "IPv4" : "IPv6");
    const TcpPacket whole{.v4 = v4, .sequence = 0xFFFFFF00, .flags = kAck | kPsh, .id = 0xFFFF,
                          .payload = payloadOf(10'000, 3)};
    const std::vector<Bytes> segments = expectedSegments(whole, 1380);
    const std::vector<Bytes> writes = coalesce(segments);
    ASSERT_EQ(writes.size(), 1u);
    const auto header = VirtioNetHeader::read(std::span(writes[0]).first<VirtioNetHeader::kSize>());
    EXPECT_EQ(header.gsoType, v4 ? VirtioNetHeader::kGsoTcpV4 : VirtioNetHeader::kGsoTcpV6);
    EXPECT_EQ(header.gsoSize, 1380);
    EXPECT_EQ(header.headerLength, whole.headers());
    EXPECT_EQ(header.checksumStart, whole.ipHeader());
    EXPECT_EQ(header.checksumOffset, 16);
    EXPECT_EQ(header.flags, VirtioNetHeader::kNeedsChecksum);
    EXPECT_EQ(writes[0].size(), VirtioNetHeader::kSize + whole.headers() + 10'000);
    EXPECT_EQ(splitAll(writes[0]), segments);
  }
}

TEST(SegmentCoalescer, KeepsApartWhatMustNotMerge) {
  const TcpPacket first{.sequence = 5000, .payload = payloadOf(1000)};
  TcpPacket next = first;
  next.sequence = 6000;
  next.id = static_cast<uint16_t>(first.id + 1);
  next.payload = payloadOf(1000, 9);
  auto variant = [&](auto edit) {
    TcpPacket p = next;
    edit(p);
    return build(p);
  };
  const std::vector<std::pair<const char*, std::pair<Bytes, Bytes>>> cases = {
      {"a gap in the sequence", {build(first), variant([](TcpPacket& p) { p.sequence += 1; })}},
      {"another acknowledgement", {build(first), variant([](TcpPacket& p) { p.ack += 1; })}},
      {"another port", {build(first), variant([](TcpPacket& p) { p.sourcePort += 1; })}},
      {"a longer segment", {build(first), variant([](TcpPacket& p) { p.payload.push_back(1); })}},
      {"a SYN", {build(first), variant([](TcpPacket& p) { p.flags |= kSyn; })}},
      {"a FIN", {build(first), variant([](TcpPacket& p) { p.flags |= kFin; })}},
      {"an identification out of step", {build(first), variant([](TcpPacket& p) { p.id += 1; })}},
      {"another TTL", {build(first), variant([](TcpPacket& p) { p.ttl = 3; })}},
      {"after a PSH", {variant([&](TcpPacket& p) { p = first, p.flags |= kPsh; }), build(next)}},
      {"a bad checksum", {build(first), [&] {
                            Bytes p = build(next);
                            p.back() ^= 1;
                            return p;
                          }()}},
  };
  for (const auto& [name, pair] : cases) {
    const std::vector<Bytes> writes = coalesce({pair.first, pair.second});
    ASSERT_EQ(writes.size(), 2u) << name;
    // Each leaves as it came, behind an empty header.
    EXPECT_EQ(splitAll(writes[0]), std::vector<Bytes>{pair.first}) << name;
    EXPECT_EQ(splitAll(writes[1]), std::vector<Bytes>{pair.second}) << name;
  }
}

TEST(SegmentCoalescer, KeepsTheOrderOfEachStream) {
  TcpPacket a{.sourcePort = 1, .sequence = 0, .payload = payloadOf(100)};
  TcpPacket b{.sourcePort = 2, .sequence = 0, .payload = payloadOf(100)};
  auto advance = [](TcpPacket& p) {
    p.sequence += 100;
    ++p.id;
    return build(p);
  };
  const Bytes a1 = build(a), b1 = build(b), a2 = advance(a), b2 = advance(b);
  const Bytes barrier = build({.sourcePort = 3, .flags = kAck | kSyn, .payload = {}});
  const Bytes a3 = advance(a), shortA = [&] {
    a.payload.resize(50);
    return advance(a);
  }();
  const Bytes a5 = advance(a);
  const std::vector<Bytes> writes = coalesce({a1, b1, a2, b2, barrier, a3, shortA, a5});
  ASSERT_EQ(writes.size(), 5u);
  EXPECT_EQ(splitAll(writes[0]), (std::vector<Bytes>{a1, a2}));
  EXPECT_EQ(splitAll(writes[1]), (std::vector<Bytes>{b1, b2}));
  EXPECT_EQ(splitAll(writes[2]), std::vector<Bytes>{barrier});
  EXPECT_EQ(splitAll(writes[3]), (std::vector<Bytes>{a3, shortA}));  // a short segment ends it
  EXPECT_EQ(splitAll(writes[4]), std::vector<Bytes>{a5});
}

TEST(SegmentCoalescer, SaysWhenTheBurstIsFullAndStartsAfreshAfterDraining) {
  SegmentCoalescer coalescer;
  for (uint16_t port = 1; port <= SegmentCoalescer::kMaxGroups; ++port) {
    ASSERT_TRUE(coalescer.add(build({.sourcePort = port, .payload = payloadOf(10)})));
  }
  const Bytes extra = build({.sourcePort = 999, .payload = payloadOf(10)});
  EXPECT_FALSE(coalescer.add(extra));
  size_t written = 0;
  coalescer.drain([&](std::span<const uint8_t>) { ++written; });
  EXPECT_EQ(written, SegmentCoalescer::kMaxGroups);
  EXPECT_TRUE(coalescer.add(extra));
  std::vector<Bytes> writes;
  coalescer.drain([&](std::span<const uint8_t> w) { writes.emplace_back(w.begin(), w.end()); });
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(splitAll(writes[0]), std::vector<Bytes>{extra});
}

}  // namespace
}  // namespace hl
