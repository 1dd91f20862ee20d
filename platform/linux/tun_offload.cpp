#include "platform/linux/tun_offload.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/inet_checksum.h"

namespace hl {
namespace {

constexpr uint8_t kProtocolTcp = 6;
constexpr size_t kIpv4Header = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kTcpHeader = 20;
constexpr size_t kTcpChecksumOffset = 16;
constexpr size_t kUdpChecksumOffset = 6;
// The largest value of the 16-bit IPv4 total length, which also bounds a merged packet.
constexpr size_t kMaxPacket = 0xFFFF;

constexpr uint8_t kFin = 0x01;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kAck = 0x10;
constexpr uint8_t kCwr = 0x80;

uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t get32(const uint8_t* p) {
  return uint32_t{get16(p)} << 16 | get16(p + 2);
}

void put16(uint8_t* p, size_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

void put32(uint8_t* p, uint32_t value) {
  put16(p, value >> 16);
  put16(p + 2, value & 0xFFFF);
}

bool isIpv4(std::span<const uint8_t> packet) {
  // Reads the first byte, so the packet must not be empty.
  return (packet[0] >> 4) == 4;
}

// The one's-complement sum of the pseudo-header of a TCP segment `length` bytes long.
uint16_t pseudoHeaderSum(std::span<const uint8_t> packet, size_t length) {
  // Source and destination lie together: 8 bytes from offset 12 in IPv4, 32 bytes from offset 8 in
  // IPv6.
  const uint16_t addresses =
      isIpv4(packet) ? ones_sum(packet.subspan(12, 8)) : ones_sum(packet.subspan(8, 32));
  return ones_add(ones_add(addresses, kProtocolTcp), static_cast<uint16_t>(length));
}

void setIpv4Checksum(std::span<uint8_t> packet, size_t headerLength) {
  // The sum covers its own field, which must be zero while it is computed.
  put16(&packet[10], 0);
  put16(&packet[10], internet_checksum(packet.first(headerLength)));
}

// Whether the header chain of an IPv6 packet leads through extension headers (hop-by-hop,
// routing, destination options: those a sending stack puts before TCP) to TCP at `transport`.
bool ipv6TcpAt(std::span<const uint8_t> packet, size_t transport) {
  constexpr uint8_t kHopByHop = 0, kRouting = 43, kDestinationOptions = 60;
  uint8_t next = packet[6];
  size_t at = kIpv6Header;
  while (at < transport &&
         (next == kHopByHop || next == kRouting || next == kDestinationOptions)) {
    if (at + 2 > packet.size()) return false;
    next = packet[at];
    at += (size_t{packet[at + 1]} + 1) * 8;
  }
  return at == transport && next == kProtocolTcp;
}

// Where the headers of a TCP segment end, when it is one that may be merged: IPv4 without
// options or fragmenting, or IPv6 without extension headers; lengths as the packet's size; some
// payload; no flag but ACK and PSH; valid checksums.
struct Mergeable {
  size_t ipHeader;
  size_t headers;
};

std::optional<Mergeable> mergeable(std::span<const uint8_t> packet) {
  size_t ip = 0;
  // 0x45 is version 4 with a header of five 32-bit words, that is 20 bytes and no options.
  if (packet.size() >= kIpv4Header && packet[0] == 0x45) {
    // The mask covers the more-fragments bit and the fragment offset but leaves out
    // don't-fragment, which is common on TCP and does not prevent merging.
    const bool whole = get16(&packet[2]) == packet.size() && (get16(&packet[6]) & 0x3FFF) == 0;
    // Summed with its checksum included, an intact header gives 0xFFFF.
    if (!whole || packet[9] != kProtocolTcp || ones_sum(packet.first(kIpv4Header)) != 0xFFFF) {
      return std::nullopt;
    }
    ip = kIpv4Header;
  } else if (packet.size() >= kIpv6Header && (packet[0] >> 4) == 6) {
    if (get16(&packet[4]) != packet.size() - kIpv6Header || packet[6] != kProtocolTcp) {
      return std::nullopt;
    }
    ip = kIpv6Header;
  } else {
    return std::nullopt;
  }
  if (packet.size() < ip + kTcpHeader) return std::nullopt;
  // The upper four bits count 32-bit words: a byte of 0x80 means 8 words, so an IPv4 packet's
  // headers end at 20 + 32 = 52.
  const size_t headers = ip + (packet[ip + 12] >> 4) * 4u;
  // Equality means no payload. A bare ACK must not be merged, as it would add no bytes and vanish
  // from the stream.
  if (headers < ip + kTcpHeader || headers >= packet.size()) return std::nullopt;
  if ((packet[ip + 13] & ~kPsh) != kAck) return std::nullopt;
  const std::span<const uint8_t> segment = packet.subspan(ip);
  // Checked before merging because the merged packet gets a new checksum, which would hide damage
  // in a segment.
  if (ones_sum(segment, pseudoHeaderSum(packet, segment.size())) != 0xFFFF) return std::nullopt;
  return Mergeable{ip, headers};
}

// Whether two TCP packets of one IP version, with their ports at the offsets given, belong to
// one stream.
bool sameStream(std::span<const uint8_t> a, size_t portsA, std::span<const uint8_t> b,
                size_t portsB) {
  const bool v4 = isIpv4(a);
  const size_t addresses = v4 ? 12 : 8;
  const size_t length = v4 ? 8 : 32;
  // The four bytes are source and destination port in order, so the two directions of a connection
  // count as different streams.
  return isIpv4(b) == v4 && std::equal(&a[addresses], &a[addresses + length], &b[addresses]) &&
         std::equal(&a[portsA], &a[portsA + 4], &b[portsB]);
}

// The TCP stream that a packet which cannot merge belongs to: none (not TCP), the one whose
// ports sit at `ports`, or one that cannot be told (a fragment, IPv6 extension headers).
struct StreamOf {
  enum Kind { kNone, kKnown, kUnknown } kind;
  size_t ports = 0;
};

StreamOf streamOf(std::span<const uint8_t> packet) {
  constexpr uint8_t kUdp = 17, kIcmpv6 = 58, kNoNextHeader = 59;
  if (packet.size() >= kIpv4Header && isIpv4(packet)) {
    if (packet[9] != kProtocolTcp) return {StreamOf::kNone};
    const size_t ports = (packet[0] & 0xFu) * 4;
    const bool fragment = (get16(&packet[6]) & 0x3FFF) != 0;
    // Later fragments carry no ports, and a truncated packet may not reach them, so neither can be
    // matched to a stream.
    if (fragment || ports < kIpv4Header || packet.size() < ports + 4) return {StreamOf::kUnknown};
    return {StreamOf::kKnown, ports};
  }
  if (packet.size() >= kIpv6Header && (packet[0] >> 4) == 6) {
    const uint8_t next = packet[6];
    if (next == kProtocolTcp && packet.size() >= kIpv6Header + 4) {
      return {StreamOf::kKnown, kIpv6Header};
    }
    // Any other next header may be an extension with TCP behind it, so the answer stays unknown
    // rather than none.
    const bool notTcp = next == kUdp || next == kIcmpv6 || next == kNoNextHeader;
    return {notTcp ? StreamOf::kNone : StreamOf::kUnknown};
  }
  return {StreamOf::kNone};  // not IP: the device drops it
}

// Whether the headers of `next` are those of the group's packet but for the fields that differ
// between segments of one send: lengths, checksums, IPv4 identification, sequence and PSH.
bool sameHeaders(std::span<const uint8_t> first, std::span<const uint8_t> next, size_t ipHeader,
                 size_t headers) {
  if (ipHeader == kIpv4Header) {
    if (first[1] != next[1] || get16(&first[6]) != get16(&next[6]) || first[8] != next[8]) {
      return false;  // TOS, fragment flags, TTL
    }
  } else if (!std::equal(&first[0], &first[4], &next[0]) || first[7] != next[7]) {
    return false;  // traffic class and flow label, hop limit
  }
  const size_t tcp = ipHeader;
  // Only the new packet's PSH is masked: a group that still merges has no PSH in its header, since
  // one would have closed it.
  return std::equal(&first[tcp + 8], &first[tcp + 13], &next[tcp + 8]) &&  // ack, offset
         (next[tcp + 13] & ~kPsh) == first[tcp + 13] &&
         std::equal(&first[tcp + 14], &first[tcp + 16], &next[tcp + 14]) &&  // window
         std::equal(&first[tcp + 18], &first[headers], &next[tcp + 18]);     // urgent, options
}

}  // namespace

VirtioNetHeader VirtioNetHeader::read(std::span<const uint8_t, kSize> bytes) {
  // This header is little-endian, unlike the packet fields read by get16().
  auto le16 = [&](size_t at) { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); };
  return {bytes[0], bytes[1], le16(2), le16(4), le16(6), le16(8)};
}

void VirtioNetHeader::write(std::span<uint8_t, kSize> bytes) const {
  auto le16 = [&](size_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
  };
  bytes[0] = flags;
  bytes[1] = gsoType;
  le16(2, headerLength);
  le16(4, gsoSize);
  le16(6, checksumStart);
  le16(8, checksumOffset);
}

Error SegmentSplitter::start(std::span<const uint8_t> read) {
  packet_ = {};
  segments_ = taken_ = 0;
  kernelPseudoSum_.reset();
  if (read.size() <= VirtioNetHeader::kSize) return Error::text("short read from the TUN device");
  const auto header = VirtioNetHeader::read(read.first<VirtioNetHeader::kSize>());
  const std::span<const uint8_t> packet = read.subspan(VirtioNetHeader::kSize);
  const size_t transport = header.checksumStart;
  const uint8_t type = header.gsoType & ~VirtioNetHeader::kGsoEcn;
  if (type == VirtioNetHeader::kGsoNone) {
    if ((header.flags & VirtioNetHeader::kNeedsChecksum) &&
        transport + header.checksumOffset + 2 > packet.size()) {
      return Error::text("checksum field beyond the packet");
    }
    segments_ = 1;
  } else if (type == VirtioNetHeader::kGsoTcpV4 || type == VirtioNetHeader::kGsoTcpV6) {
    const bool v4 = type == VirtioNetHeader::kGsoTcpV4;
    if (isIpv4(packet) != v4 || (!v4 && (packet[0] >> 4) != 6)) {
      return Error::text("segmentation type does not match the IP version");
    }
    if (transport + kTcpHeader > packet.size()) return Error::text("malformed TCP super-packet");
    const bool ipValid = v4 ? transport == (packet[0] & 0xFu) * 4 && transport >= kIpv4Header &&
                                  packet[9] == kProtocolTcp
                            : ipv6TcpAt(packet, transport);
    if (!ipValid) return Error::text("malformed TCP super-packet");
    // Past IPv4 options or IPv6 extension headers the pseudo-header's destination may be a
    // route's last hop, which only the sum the kernel left in the field knows.
    const bool plain = transport == (v4 ? kIpv4Header : kIpv6Header);
    if (!plain && !(header.flags & VirtioNetHeader::kNeedsChecksum)) {
      return Error::text("TCP super-packet without its pseudo-header's sum");
    }
    if (!plain) kernelPseudoSum_ = get16(&packet[transport + kTcpChecksumOffset]);
    headers_ = transport + (packet[transport + 12] >> 4) * 4u;
    if (headers_ < transport + kTcpHeader || headers_ > packet.size() || header.gsoSize == 0) {
      return Error::text("malformed TCP super-packet");
    }
    const size_t payload = packet.size() - headers_;
    segments_ = std::max<size_t>(1, (payload + header.gsoSize - 1) / header.gsoSize);
  } else {
    return Error::text("unexpected segmentation type " + std::to_string(header.gsoType));
  }
  header_ = header;
  packet_ = packet;
  return {};
}

size_t SegmentSplitter::next(std::span<uint8_t> out) {
  if (taken_ == segments_) return 0;
  const bool whole = (header_.gsoType & ~VirtioNetHeader::kGsoEcn) == VirtioNetHeader::kGsoNone;
  const size_t size = whole ? nextWhole(out) : nextSegment(out);
  // Marking all as taken makes later calls return 0 too, so a loop over next() ends.
  if (size == 0) taken_ = segments_;  // `out` is too small: drop the rest
  return size;
}

size_t SegmentSplitter::nextWhole(std::span<uint8_t> out) {
  if (out.size() < packet_.size()) return 0;
  ++taken_;
  std::copy(packet_.begin(), packet_.end(), out.begin());
  if (header_.flags & VirtioNetHeader::kNeedsChecksum) {
    // The field holds the pseudo-header's sum; the rest is ours to add.
    const size_t start = header_.checksumStart;
    // Summing over the field as it stands brings the pseudo-header's part in, so it must not be
    // cleared first.
    uint16_t checksum =
        static_cast<uint16_t>(~ones_sum(out.subspan(start, packet_.size() - start)));
    // In UDP a checksum of 0 means that none was computed; 0xFFFF is the equal value in one's
    // complement. UDP is recognised by its checksum offset of 6.
    if (checksum == 0 && header_.checksumOffset == kUdpChecksumOffset) checksum = 0xFFFF;
    put16(&out[start + header_.checksumOffset], checksum);
  }
  return packet_.size();
}

size_t SegmentSplitter::nextSegment(std::span<uint8_t> out) {
  const size_t index = taken_;
  // With 3000 bytes at 1400 per segment, index 2 starts at 2800 and the minimum below leaves it
  // the last 200.
  const size_t offset = index * header_.gsoSize;
  const size_t length = std::min<size_t>(header_.gsoSize, packet_.size() - headers_ - offset);
  const size_t total = headers_ + length;
  if (out.size() < total) return 0;
  ++taken_;
  std::copy_n(packet_.begin(), headers_, out.begin());
  std::copy_n(packet_.begin() + static_cast<ptrdiff_t>(headers_ + offset), length,
              out.begin() + static_cast<ptrdiff_t>(headers_));
  const std::span<uint8_t> segment = out.first(total);
  const size_t tcp = header_.checksumStart;
  if (isIpv4(segment)) {
    put16(&segment[2], total);
    // Each segment gets the next identification, as separately sent packets would; the cast wraps
    // it at 16 bits.
    put16(&segment[4], static_cast<uint16_t>(get16(&packet_[4]) + index));
    setIpv4Checksum(segment, tcp);
  } else {
    // The IPv6 length leaves out the fixed 40-byte header but counts extension headers.
    put16(&segment[4], total - kIpv6Header);
  }
  // Sequence numbers count payload bytes, and the unsigned addition wraps past 2^32 as TCP
  // expects.
  put32(&segment[tcp + 4], get32(&packet_[tcp + 4]) + static_cast<uint32_t>(offset));
  // FIN and PSH apply to the end of the data, so only the last segment keeps them. CWR is a
  // one-time signal and stays on the first alone.
  if (taken_ != segments_) segment[tcp + 13] &= ~(kFin | kPsh);
  if (index != 0) segment[tcp + 13] &= ~kCwr;
  put16(&segment[tcp + kTcpChecksumOffset], 0);
  const uint16_t sum = ones_sum(segment.subspan(tcp), segmentPseudoSum(segment, total - tcp));
  put16(&segment[tcp + kTcpChecksumOffset], static_cast<uint16_t>(~sum));
  return total;
}

uint16_t SegmentSplitter::segmentPseudoSum(std::span<const uint8_t> segment, size_t length) const {
  if (!kernelPseudoSum_) return pseudoHeaderSum(segment, length);
  // The kernel's sum counts the whole packet's transport length: take it out, put this one in.
  const auto whole = static_cast<uint16_t>(packet_.size() - header_.checksumStart);
  // Adding the complement subtracts in one's-complement arithmetic. With a 20-byte TCP header and
  // 3000 bytes of payload, 3020 is taken out and 1420 put in for a full segment of 1400.
  return ones_add(ones_add(*kernelPseudoSum_, static_cast<uint16_t>(~whole)),
                  static_cast<uint16_t>(length));
}

bool SegmentCoalescer::add(std::span<const uint8_t> packet) {
  const std::optional<Mergeable> layout = mergeable(packet);
  if (layout) {
    // Joining is tried before the limit on groups, so a full coalescer still accepts packets that
    // extend a group. False means the caller must drain before adding this packet.
    if (Group* group = joinable(packet, layout->ipHeader, layout->headers)) {
      const size_t payload = packet.size() - layout->headers;
      group->bytes.insert(group->bytes.end(),
                          packet.begin() + static_cast<ptrdiff_t>(layout->headers), packet.end());
      group->nextSequence += static_cast<uint32_t>(payload);
      ++group->nextId;
      ++group->segments;
      const uint8_t flags = packet[layout->ipHeader + 13];
      // PSH moves to the merged packet's header, so the data is still pushed on delivery.
      if (flags & kPsh) group->bytes[VirtioNetHeader::kSize + layout->ipHeader + 13] |= kPsh;
      // Segments are cut at one size and only the last may be shorter. After 1400, 1400 and 600
      // bytes the group closes, since anything more would shift the boundaries.
      group->merging = payload == group->segmentSize && !(flags & kPsh);
      return true;
    }
  }
  if (used_ == kMaxGroups) return false;
  if (layout) {
    startGroup(packet, true, layout->ipHeader, layout->headers);
    return true;
  }
  // No later segment of the packet's stream joins a group before it, so each stream keeps its
  // order; when the stream cannot be told, no later segment joins any group before it.
  const StreamOf stream = streamOf(packet);
  if (stream.kind == StreamOf::kKnown) closeStream(packet, stream.ports);
  startGroup(packet, false, 0, 0);
  // Set after the packet has its group, so the searches, which stop at this index, see neither it
  // nor any earlier group.
  if (stream.kind == StreamOf::kUnknown) firstOpen_ = used_;
  return true;
}

void SegmentCoalescer::closeStream(std::span<const uint8_t> packet, size_t ports) {
  // From the newest group back, stopping at the first match: joinable() looks no further than a
  // stream's latest group, so closing that one is enough.
  for (size_t i = used_; i > firstOpen_; --i) {
    Group& group = groups_[i - 1];
    if (group.ipHeader == 0) continue;  // not a TCP segment
    const std::span<const uint8_t> first = std::span(group.bytes).subspan(VirtioNetHeader::kSize);
    if (sameStream(first, group.ipHeader, packet, ports)) {
      group.merging = false;
      return;
    }
  }
}

SegmentCoalescer::Group* SegmentCoalescer::joinable(std::span<const uint8_t> packet,
                                                    size_t ipHeader, size_t headers) {
  for (size_t i = used_; i > firstOpen_; --i) {
    Group& group = groups_[i - 1];
    const std::span<const uint8_t> first = std::span(group.bytes).subspan(VirtioNetHeader::kSize);
    // Groups of packets that could not merge have an IP header length of 0 and are passed over
    // here as well.
    if (group.ipHeader != ipHeader || !sameStream(first, ipHeader, packet, ipHeader)) continue;
    // The stream's latest group, which the packet joins or follows.
    const size_t payload = packet.size() - headers;
    // Besides matching headers, the packet must continue the group exactly: next sequence number,
    // next IPv4 identification, and no more payload than the first segment had.
    const bool joins = group.merging && group.headers == headers && payload <= group.segmentSize &&
                       first.size() + payload <= kMaxPacket &&
                       get32(&packet[ipHeader + 4]) == group.nextSequence &&
                       (ipHeader != kIpv4Header || get16(&packet[4]) == group.nextId) &&
                       sameHeaders(first, packet, ipHeader, headers);
    // A mismatch ends the search. Joining an older group of the stream would send this data ahead
    // of the newer group's.
    return joins ? &group : nullptr;
  }
  return nullptr;
}

void SegmentCoalescer::startGroup(std::span<const uint8_t> packet, bool merging, size_t ipHeader,
                                  size_t headers) {
  // Groups left from before the last drain are reused along with their buffers' capacity.
  if (groups_.size() == used_) groups_.emplace_back();
  Group& group = groups_[used_++];
  // Room for the device header, zeroed; finish() fills it in when segments were merged.
  group.bytes.assign(VirtioNetHeader::kSize, 0);
  group.bytes.insert(group.bytes.end(), packet.begin(), packet.end());
  group.ipHeader = ipHeader;
  group.headers = headers;
  group.segments = 1;
  group.merging = false;
  // The fields below may keep values of an earlier use, which joinable() does not act on because
  // it tests the merging flag first.
  if (!merging) return;
  group.merging = !(packet[ipHeader + 13] & kPsh);
  group.segmentSize = packet.size() - headers;
  group.nextSequence = get32(&packet[ipHeader + 4]) + static_cast<uint32_t>(group.segmentSize);
  // Meaningful for IPv4 only. In IPv6 these bytes are the payload length, and joinable() skips the
  // comparison.
  group.nextId = static_cast<uint16_t>(get16(&packet[4]) + 1);
}

void SegmentCoalescer::finish(Group& group) {
  if (group.segments == 1) return;  // as it came, with an empty header
  const std::span<uint8_t> packet = std::span(group.bytes).subspan(VirtioNetHeader::kSize);
  const size_t ip = group.ipHeader;
  if (ip == kIpv4Header) {
    // The length goes in before the checksum, which covers it.
    put16(&packet[2], packet.size());
    setIpv4Checksum(packet, ip);
  } else {
    put16(&packet[4], packet.size() - kIpv6Header);
  }
  // The kernel completes the checksum from the pseudo-header's sum in the field.
  put16(&packet[ip + kTcpChecksumOffset], pseudoHeaderSum(packet, packet.size() - ip));
  const VirtioNetHeader header{
      .flags = VirtioNetHeader::kNeedsChecksum,
      .gsoType = ip == kIpv4Header ? VirtioNetHeader::kGsoTcpV4 : VirtioNetHeader::kGsoTcpV6,
      .headerLength = static_cast<uint16_t>(group.headers),
      .gsoSize = static_cast<uint16_t>(group.segmentSize),
      .checksumStart = static_cast<uint16_t>(ip),
      .checksumOffset = kTcpChecksumOffset};
  header.write(std::span(group.bytes).first<VirtioNetHeader::kSize>());
}

void SegmentCoalescer::drain(const std::function<void(std::span<const uint8_t>)>& write) {
  for (size_t i = 0; i < used_; ++i) {
    finish(groups_[i]);
    // The span is valid during the call only, since the next groups reuse these buffers.
    write(groups_[i].bytes);
  }
  used_ = 0;
  firstOpen_ = 0;
}

}  // namespace hl
