/*
 * Checks the splitter and the coalescer against packets whose expected form is worked out without
 * either class. Going one way, a described TCP packet becomes a device read through superPacket
 * and withHeader, passes through splitAll, and is compared with what expectedSegments cuts from
 * the same description. Going the other way, wire packets pass through coalesce and its writes are
 * fed back to splitAll, so merging is judged by whether the original packets return byte for byte.
 * Both helpers make a fresh object per call, so the tests share no state; tests of refusal, lack
 * of space and a full burst drive the classes directly.
 */
#include "platform/linux/tun_offload.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/linux/tun_offload_test_packets.h"

namespace hl {
namespace {

using namespace hl::test;

// Lays out a read as the device gives it: the 10 header bytes first, then the packet, so byte n of
// the packet is byte 10 + n of the read.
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
  // The length summed is that of the TCP header and the whole payload, not of one segment, so the
  // splitter has to account for the difference when it cuts.
  put16(packet, ip + 16, pseudoSum(packet, packet.size() - ip));
  return withHeader({.flags = VirtioNetHeader::kNeedsChecksum,
                     .gsoType = whole.v4 ? VirtioNetHeader::kGsoTcpV4 : VirtioNetHeader::kGsoTcpV6,
                     .headerLength = static_cast<uint16_t>(whole.headers()),
                     .gsoSize = segmentSize,
                     .checksumStart = static_cast<uint16_t>(ip),
                     .checksumOffset = 16},
                    packet);
}

// Expects the read to be accepted, an Error being true on failure. The buffer of 65536 bytes
// exceeds the largest IPv4 packet, so a 0 from next means the end of the packets and not a lack of
// space.
std::vector<Bytes> splitAll(std::span<const uint8_t> read) {
  SegmentSplitter splitter;
  EXPECT_FALSE(splitter.start(read));
  std::vector<Bytes> packets;
  Bytes out(0x10000);
  while (size_t size = splitter.next(out)) packets.emplace_back(out.begin(), out.begin() + size);
  return packets;
}

// Expects the whole burst to fit, so callers must stay within kMaxGroups groups. Writes are copied
// inside the callback because the coalescer keeps its buffers for later bursts.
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
  // An empty payload gives no segments at all. A payload of 3000 cut by 1000 gives offsets 0, 1000
  // and 2000, and the last is recognised by 2000 + 1000 >= 3000, so an exact multiple leaves no
  // empty segment behind it.
  for (size_t at = 0; at < payload.size(); at += segmentSize) {
    const bool last = at + segmentSize >= payload.size();
    TcpPacket s = whole;
    s.payload.assign(
        payload.begin() + static_cast<ptrdiff_t>(at),
        payload.begin() + static_cast<ptrdiff_t>(std::min(payload.size(), at + segmentSize)));
    // The sequence number counts bytes and the identification counts packets; both are meant to
    // wrap. From 0xFFFFF000, the segment at offset 4104 starts at sequence 8.
    s.sequence = whole.sequence + static_cast<uint32_t>(at);
    s.id = static_cast<uint16_t>(whole.id + at / segmentSize);
    // PSH and FIN belong to the end of the data, so they stay on the last segment alone; CWR is
    // reported once, on the first. A payload that fits one segment is both first and last and
    // keeps all three.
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
  // The sizes cover an exact multiple (3000 by 1000), a short tail (4321 by 1368 leaves 217),
  // IPv6, a payload smaller than one segment, and one near the 64 KiB limit.
  for (const Case c : {Case{true, 3000, 1000}, Case{true, 4321, 1368}, Case{false, 2900, 1348},
                       Case{false, 500, 1348}, Case{true, 65000, 1448}}) {
    SCOPED_TRACE(std::to_string(c.v4) + " " + std::to_string(c.payload));
    // The starting numbers sit just below their limits: the identification goes FFFE, FFFF, 0 over
    // three segments, and the sequence wraps after 4096 bytes of payload.
    TcpPacket whole{.v4 = c.v4,
                    .sequence = 0xFFFFF000,
                    .flags = kAck | kPsh | kFin | kCwr,
                    .id = 0xFFFE,
                    .payload = payloadOf(c.payload)};
    const std::vector<Bytes> segments = splitAll(superPacket(whole, c.segmentSize));
    EXPECT_EQ(segments, expectedSegments(whole, c.segmentSize));
    for (const Bytes& s : segments) EXPECT_TRUE(checksumsVerify(s));
  }
}

// An IPv6 TCP packet with `extension` between its fixed header and TCP, announced as
// `nextHeader`.
Bytes behindExtension(uint8_t nextHeader, const Bytes& extension) {
  const Bytes plain = build({.v4 = false, .options = 0, .payload = payloadOf(3000)});
  Bytes packet = plain;
  // The fixed header now announces the extension, whose own first byte must announce what follows
  // it: 6 for TCP.
  packet[6] = nextHeader;
  packet.insert(packet.begin() + 40, extension.begin(), extension.end());
  // The IPv6 payload length leaves out the 40-byte fixed header but counts extensions. With 8
  // bytes of extension, 20 of TCP header and 3000 of payload it becomes 3028. The TCP checksum
  // field is left as built, so a caller that needs a partial sum there must write it.
  put16(packet, 4, static_cast<uint32_t>(packet.size() - 40));
  return packet;
}

// The read of an IPv6 super-packet whose TCP header is at `tcp`.
Bytes superPacketV6(const Bytes& packet, size_t tcp) {
  // The header length stays 0, and a read like this is still expected to be accepted in the
  // routing header test, so the splitter must find the end of the headers from the packet itself.
  return withHeader({.flags = VirtioNetHeader::kNeedsChecksum,
                     .gsoType = VirtioNetHeader::kGsoTcpV6,
                     .gsoSize = 1000,
                     .checksumStart = static_cast<uint16_t>(tcp),
                     .checksumOffset = 16},
                    packet);
}

constexpr uint8_t kRoutingHeader = 43;
constexpr uint8_t kDestinationOptions = 60;

TEST(SegmentSplitter, TakesThePseudoHeaderPastExtensionHeadersFromTheKernel) {
  // An IPv6 routing header before TCP: the pseudo-header names the route's last hop, which only
  // the sum the kernel left in the checksum field carries.
  Bytes packet = behindExtension(kRoutingHeader, {6, 0, 0, 0, 0, 0, 0, 0});
  // A copy used for its sums alone; the packet that is split keeps its original destination, so a
  // splitter that summed the visible address would fail the check below.
  Bytes lastHop = packet;
  for (size_t i = 24; i < 40; ++i) lastHop[i] = 0x20;  // the pseudo-header's destination
  const size_t tcp = 48;
  // The sum covers a TCP length of 3068 - 48 = 3020, while each segment will have 20 + 1000 =
  // 1020. The splitter must keep the addresses' part of the sum and replace the length.
  put16(packet, tcp + 16, pseudoSum(lastHop, packet.size() - tcp));
  const auto segments = splitAll(superPacketV6(packet, tcp));
  ASSERT_EQ(segments.size(), 3u);
  for (const Bytes& s : segments) {
    EXPECT_EQ(get16(s, 4), s.size() - 40);
    const size_t length = s.size() - tcp;
    // Summed with a pseudo-header naming the last hop and the segment's own length, a correct
    // segment gives FFFF, the ones' complement form of zero.
    EXPECT_EQ(ones_sum(std::span(s).subspan(tcp), pseudoSum(lastHop, length)), 0xFFFF);
  }
}

// A UDP datagram whose checksum the kernel left partial: the pseudo-header's sum in the field.
Bytes partialUdp(bool sumsToZero) {
  Bytes packet(20 + 8 + 6);
  packet[0] = 0x45;
  put16(packet, 2, static_cast<uint32_t>(packet.size()));
  packet[8] = 64;
  packet[9] = 17;
  for (size_t i = 12; i < 20; ++i) packet[i] = static_cast<uint8_t>(i * 5);
  // Needs the header fields in place and its own field still zero, as the new vector leaves it.
  put16(packet, 10, internet_checksum(std::span(packet).first(20)));
  put16(packet, 20, 5000);
  put16(packet, 22, 53);
  put16(packet, 24, 14);
  for (size_t i = 28; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i);
  // 14 is the UDP length, 8 bytes of header and 6 of payload, and 17 the protocol number of UDP.
  put16(packet, 26, pseudoSum(packet, 14, 17));
  if (sumsToZero) {
    // The last payload word makes the complemented sum 0, which UDP sends as FFFF.
    put16(packet, 32, 0);
    // With the last word cleared, the rest, including the pseudo-header's sum in the checksum
    // field, adds up to some S. Storing ~S brings the total to FFFF, whose complement is 0: for S
    // = 1234 the word is EDCB.
    put16(packet, 32, static_cast<uint16_t>(~ones_sum(std::span(packet).subspan(20))));
  }
  return packet;
}

TEST(SegmentSplitter, CompletesAChecksumLeftToIt) {
  for (bool sumsToZero : {false, true}) {
    const Bytes packet = partialUdp(sumsToZero);
    const auto segments = splitAll(withHeader(
        {.flags = VirtioNetHeader::kNeedsChecksum, .checksumStart = 20, .checksumOffset = 6},
        packet));
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(ones_sum(std::span(segments[0]).subspan(20), pseudoSum(packet, 14, 17)), 0xFFFF);
    if (sumsToZero) {
      // The sum above cannot tell the two apart, since 0 and FFFF in the field both verify. In UDP
      // over IPv4 a field of 0 means that no checksum was sent, so the exact value matters.
      EXPECT_EQ(get16(segments[0], 26), 0xFFFF);
    }
  }

  // A packet with nothing left to do passes as it is.
  const Bytes plain = build({.payload = payloadOf(10)});
  EXPECT_EQ(splitAll(withHeader({}, plain)), std::vector<Bytes>{plain});
}

TEST(SegmentSplitter, RefusesWhatTheKernelWouldNotMake) {
  const Bytes good = superPacket({.payload = payloadOf(3000)}, 1000);
  // IPv6 also: the header chain must lead to TCP where the virtio-net header says it is.
  const Bytes goodV6 = superPacket({.v4 = false, .payload = payloadOf(3000)}, 1000);
  // Applies one edit to a copy of a valid read, the IPv4 one unless another is given, so that a
  // case differs from an acceptable read in the edited part.
  auto edited = [&](auto edit, const Bytes& read = {}) {
    Bytes copy = read.empty() ? good : read;
    edit(copy);
    return copy;
  };
  // Edits address raw bytes of the read: 1 is the segmentation type, 4 and 5 the segment size, 6
  // the low byte of the checksum start, and the IP packet begins at 10. In the last case the
  // extension's length byte of 1 means 16 bytes, so the chain ends at 56 while the header puts TCP
  // at 48.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"header only", Bytes(good.begin(), good.begin() + VirtioNetHeader::kSize)},
      {"UDP segmentation", edited([](Bytes& r) { r[1] = 3; })},
      {"type of the other version", edited([](Bytes& r) { r[1] = VirtioNetHeader::kGsoTcpV6; })},
      {"transport not after the IP header", edited([](Bytes& r) { r[6] = 24; })},
      {"no segment size", edited([](Bytes& r) { r[4] = r[5] = 0; })},
      {"TCP header longer than the packet", edited([](Bytes& r) { r.resize(10 + 20 + 30); })},
      {"not TCP", edited([](Bytes& r) { r[10 + 9] = 17; })},
      {"checksum field beyond the packet",
       withHeader(
           {.flags = VirtioNetHeader::kNeedsChecksum, .checksumStart = 60, .checksumOffset = 16},
           build({.payload = payloadOf(4)}))},
      {"IPv6: not TCP", edited([](Bytes& r) { r[10 + 6] = 17; }, goodV6)},
      {"IPv6: transport inside the fixed header", edited([](Bytes& r) { r[6] = 32; }, goodV6)},
      {"IPv6: an unknown header before the transport",
       superPacketV6(behindExtension(0xd2, {6, 0, 0, 0, 0, 0, 0, 0}), 48)},
      {"IPv6: transport short of the header chain's end",
       superPacketV6(behindExtension(kDestinationOptions, {6, 1, 0, 0, 0, 0, 0, 0}), 48)},
  };
  for (const auto& [name, read] : cases) {
    SegmentSplitter splitter;
    EXPECT_TRUE(splitter.start(read)) << name;
    Bytes out(0x10000);
    // A refused read must leave nothing to take, even for a caller that goes on to ask.
    EXPECT_EQ(splitter.next(out), 0u) << name;
  }
}

TEST(SegmentSplitter, DropsWhatDoesNotFitTheCallersSpace) {
  SegmentSplitter splitter;
  ASSERT_FALSE(splitter.start(superPacket({.payload = payloadOf(3000)}, 1000)));
  Bytes small(500);
  EXPECT_EQ(splitter.next(small), 0u);
  // A segment of 1000 payload bytes and its headers would fit here, so a 0 shows that the earlier
  // failure ended the read rather than that space is short again.
  Bytes enough(2000);
  EXPECT_EQ(splitter.next(enough), 0u);  // the rest went with it
}

TEST(SegmentCoalescer, MergesAStreamThatSplitsBackIntoTheSamePackets) {
  for (bool v4 : {true, false}) {
    SCOPED_TRACE(v4 ? "IPv4" : "IPv6");
    // Sequence and identification both wrap between the first and second segments, so the
    // coalescer must compare them modulo their width. The 10000 bytes make seven segments of 1380
    // and a last one of 340, which may be shorter and carries the PSH.
    const TcpPacket whole{.v4 = v4,
                          .sequence = 0xFFFFFF00,
                          .flags = kAck | kPsh,
                          .id = 0xFFFF,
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
    EXPECT_EQ(splitAll(writes[0]), segments);
    // Completed as the kernel completes it, the packet is the whole stream sent as one.
    Bytes merged(writes[0].begin() + VirtioNetHeader::kSize, writes[0].end());
    const size_t field = header.checksumStart + header.checksumOffset;
    // The field already holds the pseudo-header's sum, so summing from the TCP header on and
    // complementing gives the final checksum. Equality with the packet built whole then also
    // covers the IP length, the IPv4 header checksum and the PSH, which came from the last
    // segment.
    put16(merged, field,
          static_cast<uint16_t>(~ones_sum(std::span(merged).subspan(header.checksumStart))));
    EXPECT_EQ(merged, build(whole));
  }
}

TEST(SegmentCoalescer, KeepsApartWhatMustNotMerge) {
  const TcpPacket first{.sequence = 5000, .payload = payloadOf(1000)};
  // Follows the first packet exactly: sequence 5000 + 1000, the next identification and the same
  // payload size. Each case below then spoils the match in its own way, so a new merging condition
  // calls for a new entry here.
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
      {"another ECN mark", {build(first), variant([](TcpPacket& p) { p.tos = 3; })}},
      {"fragmentable", {build(first), variant([](TcpPacket& p) { p.dontFragment = false; })}},
      {"another window", {build(first), variant([](TcpPacket& p) { p.window = 1; })}},
      {"other options", {build(first), variant([](TcpPacket& p) { p.optionsSeed = 9; })}},
      {"a CWR", {build(first), variant([](TcpPacket& p) { p.flags |= kCwr; })}},
      {"an ECE", {build(first), variant([](TcpPacket& p) { p.flags |= 0x40; })}},
      {"an URG", {build(first), variant([](TcpPacket& p) { p.flags |= 0x20; })}},
      {"another IPv6 flow label",
       {variant([&](TcpPacket& p) { p = first, p.v4 = false; }),
        variant([](TcpPacket& p) { p.v4 = false, p.flowLabel = 7; })}},
      {"a bad IPv4 header checksum",
       {build(first),
        [&] {
          // The damage is done after building, because build would compute a checksum to match.
          Bytes p = build(next);
          p[10] ^= 1;
          return p;
        }()}},
      {"after a PSH", {variant([&](TcpPacket& p) { p = first, p.flags |= kPsh; }), build(next)}},
      {"a bad checksum",
       {build(first),
        [&] {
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
    // Damaged packets must come back unchanged too. Had one been merged, the fresh checksum it
    // gets on splitting would have hidden the damage.
    EXPECT_EQ(splitAll(writes[1]), std::vector<Bytes>{pair.second}) << name;
  }
}

TEST(SegmentCoalescer, StopsAMergedPacketAtTheLargestAnIpHeaderCanName) {
  // 50 segments of 1400 make 70000 bytes, more than the 16-bit length of an IPv4 header can hold,
  // so one packet cannot take them all.
  const TcpPacket whole{.payload = payloadOf(50 * 1400)};
  const std::vector<Bytes> segments = expectedSegments(whole, 1400);
  std::vector<Bytes> back;
  for (const Bytes& write : coalesce(segments)) {
    ASSERT_LE(write.size() - VirtioNetHeader::kSize, 0xFFFFu);
    const auto split = splitAll(write);
    back.insert(back.end(), split.begin(), split.end());
  }
  const size_t perPacket = (0xFFFF - whole.headers()) / 1400;
  // Rounds up to count a last, partly filled packet. With 52 bytes of headers, (65535 - 52) / 1400
  // gives 46 segments per packet, and (50 + 45) / 46 gives 2 packets, of 46 and 4 segments.
  EXPECT_EQ(coalesce(segments).size(), (50 + perPacket - 1) / perPacket);
  EXPECT_EQ(back, segments);
}

TEST(SegmentCoalescer, KeepsTheOrderOfEachStream) {
  TcpPacket a{.sourcePort = 1, .sequence = 0, .payload = payloadOf(100)};
  TcpPacket b{.sourcePort = 2, .sequence = 0, .payload = payloadOf(100)};
  // Builds the packet and moves its stream on, so the order of the calls below fixes the sequence
  // numbers: a1, a2, a3 and a4 start at 0, 100, 200 and 300.
  auto next = [](TcpPacket& p) {
    const Bytes packet = build(p);
    p.sequence += static_cast<uint32_t>(p.payload.size());
    ++p.id;
    return packet;
  };
  const Bytes a1 = next(a), b1 = next(b), a2 = next(a), b2 = next(b);
  TcpPacket pureAck = b;
  pureAck.payload.clear();
  const Bytes ackOfB = build(pureAck);  // of b's stream: later segments of b do not pass it
  // The acknowledgement took up no sequence space, so b3 still continues b2 exactly. It stays out
  // of that group because the acknowledgement closed it; joining would put b3 ahead of a packet
  // sent before it.
  const Bytes b3 = next(b);
  const Bytes udp = partialUdp(false);  // of no stream: a3 may pass it
  const Bytes a3 = next(a);
  Bytes fragment = build({.sourcePort = 9, .payload = payloadOf(100)});
  fragment[6] |= 0x20;  // more fragments: of a stream that cannot be told, so nothing passes it
  const Bytes a4 = next(a);
  a.payload.resize(50);
  const Bytes shortA = next(a);
  // Continues shortA in sequence but starts a packet of its own: a merged packet is cut into equal
  // pieces, so a segment shorter than the rest has to be its last.
  const Bytes a6 = next(a);
  const std::vector<Bytes> writes =
      coalesce({a1, b1, a2, b2, ackOfB, b3, udp, a3, fragment, a4, shortA, a6});
  // Groups leave in the order of their first packets, which is why a3 goes out in the first write
  // although b's packets and the datagram were added before it. The fragment closes every group,
  // so a4 opens a new one.
  const std::vector<std::vector<Bytes>> expected = {{a1, a2, a3}, {b1, b2},   {ackOfB},     {b3},
                                                    {udp},        {fragment}, {a4, shortA}, {a6}};
  ASSERT_EQ(writes.size(), expected.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(splitAll(writes[i]), expected[i]) << "write " << i;
  }
}

TEST(SegmentCoalescer, SaysWhenTheBurstIsFullAndStartsAfreshAfterDraining) {
  SegmentCoalescer coalescer;
  // Different ports make different streams, so nothing merges and the 64 packets take up all 64
  // groups.
  for (uint16_t port = 1; port <= SegmentCoalescer::kMaxGroups; ++port) {
    ASSERT_TRUE(coalescer.add(build({.sourcePort = port, .payload = payloadOf(10)})));
  }
  const Bytes extra = build({.sourcePort = 999, .payload = payloadOf(10)});
  EXPECT_FALSE(coalescer.add(extra));
  size_t written = 0;
  coalescer.drain([&](std::span<const uint8_t>) { ++written; });
  // The refused packet must not have been kept: 64 writes come out, and the caller has to add it
  // again.
  EXPECT_EQ(written, SegmentCoalescer::kMaxGroups);
  EXPECT_TRUE(coalescer.add(extra));
  std::vector<Bytes> writes;
  coalescer.drain([&](std::span<const uint8_t> w) { writes.emplace_back(w.begin(), w.end()); });
  // One write shows that groups left over from the drained burst, whose storage is kept, are not
  // written again.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(splitAll(writes[0]), std::vector<Bytes>{extra});
}

}  // namespace
}  // namespace hl
