#include "app/wardhook/packet/packet.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "app/wardhook/packet/test_frames.h"

namespace hl::wardhook {
namespace {

using namespace test;

// The first byte 0x02 marks a locally administered unicast address. The two MACs differ, so a
// rewrite that swapped source and destination would be noticed.
const mac_address uplink_mac{0x02, 0xaa, 0, 0, 0, 0x01};
const mac_address uplink_gateway_mac{0x02, 0xbb, 0, 0, 0, 0x02};
const ipv4_address uplink_v4{192, 168, 1, 20};
const ipv6_address uplink_v6{0x20, 0x01, 0x0d, 0xb8, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20};

// Holds for untagged frames only, where the IP header starts at byte 14. Each VLAN tag moves it by
// 4 more bytes, which the parse test adds for itself.
constexpr size_t ip_at = ether::header_size;

ipv4_address v4_src(const bytes& f) {
  return {f[ip_at + 12], f[ip_at + 13], f[ip_at + 14], f[ip_at + 15]};
}
ipv4_address v4_dst(const bytes& f) {
  return {f[ip_at + 16], f[ip_at + 17], f[ip_at + 18], f[ip_at + 19]};
}
// `at` counts from the start of the IPv6 header: 8 gives the source address, 24 the destination.
// The frame must hold 16 bytes from there, as nothing is checked here.
ipv6_address v6_addr(const bytes& f, size_t at) {
  ipv6_address a;
  std::copy(f.begin() + ip_at + at, f.begin() + ip_at + at + 16, a.begin());
  return a;
}
// The low nibble of the first header byte counts 4-byte words, so 0x45 gives 20 bytes and 0x46,
// with one word of options, gives 24.
size_t v4_header_size(const bytes& f) {
  return size_t{f[ip_at] & 0x0fu} * 4;
}
bytes ipv4_header_bytes(const bytes& f) {
  return bytes(f.begin() + ip_at, f.begin() + ip_at + v4_header_size(f));
}
// Despite the name, it copies `length` bytes from the middle just as well as from the end. `from +
// length` must not pass the end of `f`.
bytes tail(const bytes& f, size_t from, size_t length) {
  return bytes(f.begin() + from, f.begin() + from + length);
}

// Frame copies restored at the given fields, for "nothing else changed" checks.
bytes with_fields_from(bytes frame, const bytes& source,
                       std::initializer_list<std::pair<size_t, size_t>> fields) {
  // Both frames must reach to the end of every field. If the result equals `source`, all
  // differences lay inside the listed fields; a field left out of the list therefore has to be
  // unchanged.
  for (auto [at, length] : fields) std::copy_n(source.begin() + at, length, frame.begin() + at);
  return frame;
}

// --- parsing -----------------------------------------------------------------------------------

struct parse_case {
  // Becomes part of the gtest name, so it may hold only letters, digits and underscores and must
  // be unique within the suite.
  std::string name;
  bytes frame;
  // Follows the EtherType and not the soundness of the header: a broken IPv4 frame still expects 4
  // here, together with `valid` false and protocol 0.
  int ip;  // 0 not IP, 4, 6
  bool valid;
  uint8_t protocol;
  // Empty means that `has_ports` must be false and that both port fields must still be 0.
  std::optional<std::pair<uint16_t, uint16_t>> ports;
  bool fragment = false;
  uint16_t fragment_offset = 0;
  uint8_t tags = 0;  // 802.1Q / 802.1ad tags in front of the IP header
};
// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// the struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const parse_case& c, std::ostream* os) {
  *os << c.name;
}

// Works on a copy, so one good frame can serve many damaged variants. `at()` throws on an offset
// outside the frame, so a wrong offset in the table cannot write past the buffer.
bytes patched(bytes f, size_t at, std::initializer_list<uint8_t> values) {
  for (uint8_t v : values) f.at(at++) = v;
  return f;
}

std::vector<parse_case> parse_cases() {
  const bytes tcp4 = ipv4_transport_frame({}, tcp_segment(50000, 443, payload_of(10)));
  v4_header udp_h;
  udp_h.protocol = proto_udp;
  const bytes udp4 = ipv4_transport_frame(udp_h, udp_datagram(5353, 53, payload_of(20)));
  v4_header icmp_h;
  icmp_h.protocol = proto_icmp;
  bytes padded = ipv4_transport_frame(udp_h, udp_datagram(7, 9, payload_of(2)));
  padded.resize(60, 0);
  bytes vlan = tcp4;
  vlan.insert(vlan.begin() + 12, {0x81, 0x00, 0x00, 0x05});
  bytes qinq = vlan;
  qinq.insert(qinq.begin() + 12, {0x88, 0xa8, 0x00, 0x07});
  bytes qinq_legacy = vlan;
  qinq_legacy.insert(qinq_legacy.begin() + 12, {0x91, 0x00, 0x00, 0x07});
  bytes vlan_arp = patched(vlan, 16, {0x08, 0x06});
  const bytes vlan_cut = tail(vlan, 0, 17);
  v4_header lsrr = udp_h;
  lsrr.options = {0x83, 0x07, 0x04, 10, 0, 0, 9, 0x00};
  v4_header overrun = udp_h;
  overrun.options = {0x01, 0x83, 0x0b, 0x04};
  v4_header first = udp_h;
  first.flags_offset = ipv4::more_fragments;
  v4_header later = udp_h;
  later.flags_offset = 185;
  const size_t tcp_at = ip_at + 20;

  const bytes tcp6 =
      ipv6_frame(v6_host, v6_remote, proto_tcp, tcp_segment(50000, 443, payload_of(5)));
  bytes chain = ext_header(proto_routing, 0);
  append(chain, ext_header(proto_tcp, 1));
  append(chain, tcp_segment(1, 2, {}));
  bytes first6 = fragment_header(proto_udp, 0, true);
  append(first6, udp_datagram(5353, 53, payload_of(16)));
  bytes later6 = fragment_header(proto_udp, 3, false);
  append(later6, payload_of(16));
  bytes overrun6 = ext_header(proto_tcp, 10);
  overrun6.resize(12);

  return {
      {"ipv4_tcp", tcp4, 4, true, proto_tcp, {{50000, 443}}},
      {"ipv4_udp", udp4, 4, true, proto_udp, {{5353, 53}}},
      {"ipv4_icmp", ipv4_frame(icmp_h, payload_of(8)), 4, true, proto_icmp, {}},
      {"ipv4_padded", padded, 4, true, proto_udp, {{7, 9}}},
      {"ipv4_with_source_route",
       ipv4_transport_frame(lsrr, udp_datagram(1, 2, {})),
       4,
       true,
       proto_udp,
       {{1, 2}}},
      {"vlan_tagged", vlan, 4, true, proto_tcp, {{50000, 443}}, false, 0, 1},
      {"qinq_tagged", qinq, 4, true, proto_tcp, {{50000, 443}}, false, 0, 2},
      {"qinq_legacy_outer_tag", qinq_legacy, 4, true, proto_tcp, {{50000, 443}}, false, 0, 2},
      {"vlan_tagged_arp", vlan_arp, 0, false, 0, {}, false, 0, 1},
      {"vlan_tag_cut", vlan_cut, 0, false, 0, {}, false, 0, 0},
      {"arp", patched(tcp4, 12, {0x08, 0x06}), 0, false, 0, {}},
      {"runt", bytes(13, 0), 0, false, 0, {}},
      {"ipv4_header_cut", tail(tcp4, 0, ip_at + 19), 4, false, 0, {}},
      {"ipv4_ihl_below_five", patched(tcp4, ip_at, {0x44}), 4, false, 0, {}},
      {"ipv4_ihl_beyond_total", patched(tcp4, ip_at, {0x4f}), 4, false, 0, {}},
      {"ipv4_total_beyond_frame", patched(tcp4, ip_at + 2, {0, 71}), 4, false, 0, {}},
      {"ipv4_total_below_header", patched(tcp4, ip_at + 2, {0, 19}), 4, false, 0, {}},
      {"ipv4_version_mismatch", patched(tcp4, ip_at, {0x65}), 4, false, 0, {}},
      {"ipv4_option_overrun",
       ipv4_transport_frame(overrun, udp_datagram(1, 2, {})),
       4,
       false,
       0,
       {}},
      {"ipv4_tcp_data_offset_beyond", patched(tcp4, tcp_at + 12, {0xf0}), 4, false, 0, {}},
      {"ipv4_tcp_data_offset_below", patched(tcp4, tcp_at + 12, {0x40}), 4, false, 0, {}},
      {"ipv4_udp_length_beyond", patched(udp4, tcp_at + 4, {0, 29}), 4, false, 0, {}},
      {"ipv4_udp_length_below", patched(udp4, tcp_at + 4, {0, 7}), 4, false, 0, {}},
      {"ipv4_tcp_cut", ipv4_frame({}, payload_of(12)), 4, false, 0, {}},
      {"ipv4_first_fragment",
       ipv4_frame(first, udp_datagram(5353, 53, payload_of(16))),
       4,
       true,
       proto_udp,
       {{5353, 53}},
       true,
       0},
      {"ipv4_first_fragment_short", ipv4_frame(first, payload_of(3)), 4, false, 0, {}},
      {"ipv4_later_fragment", ipv4_frame(later, payload_of(24)), 4, true, proto_udp, {}, true, 185},
      {"ipv6_tcp", tcp6, 6, true, proto_tcp, {{50000, 443}}},
      {"ipv6_ext_chain_tcp",
       ipv6_frame(v6_host, v6_remote, proto_hop_by_hop, chain),
       6,
       true,
       proto_tcp,
       {{1, 2}}},
      {"ipv6_first_fragment",
       ipv6_frame(v6_host, v6_remote, proto_fragment, first6),
       6,
       true,
       proto_udp,
       {{5353, 53}},
       true,
       0},
      {"ipv6_later_fragment",
       ipv6_frame(v6_host, v6_remote, proto_fragment, later6),
       6,
       true,
       proto_udp,
       {},
       true,
       3},
      {"ipv6_icmp",
       ipv6_frame(v6_host, v6_remote, proto_icmpv6, payload_of(8)),
       6,
       true,
       proto_icmpv6,
       {}},
      {"ipv6_ext_header_overrun",
       ipv6_frame(v6_host, v6_remote, proto_hop_by_hop, overrun6),
       6,
       true,
       proto_tcp,
       {}},
      {"ipv6_payload_length_beyond", patched(tcp6, ip_at + 4, {0, 46}), 6, false, 0, {}},
      {"ipv6_version_mismatch", patched(tcp6, ip_at, {0x40}), 6, false, 0, {}},
      {"ipv6_header_cut", tail(tcp6, 0, ip_at + 39), 6, false, 0, {}},
      {"ipv6_tcp_data_offset_beyond", patched(tcp6, ip_at + 40 + 12, {0x70}), 6, false, 0, {}},
  };
}

// Adds no fixture state; the class exists to give the parameterized test its own suite name and
// parameter type.
class ParseFrame : public ::testing::TestWithParam<parse_case> {};

TEST_P(ParseFrame, Reports) {
  const parse_case& c = GetParam();
  // A mutable copy, because `parse_frame` takes a writable span. It has to outlive `info`, whose
  // spans point into it.
  bytes frame = c.frame;
  const packet_info info = parse_frame(frame);
  EXPECT_EQ(info.ether.data(), frame.data());
  EXPECT_EQ(info.has_ip4(), c.ip == 4);
  EXPECT_EQ(info.has_ip6(), c.ip == 6);
  const uint8_t* ip = c.ip == 4 ? info.ip4.data() : c.ip == 6 ? info.ip6.data() : nullptr;
  // Compares pointers and not contents, to prove that the view starts at the right byte of the
  // caller's buffer: 14 for an untagged frame, 22 behind two tags.
  EXPECT_EQ(ip, c.ip == 0 ? nullptr : frame.data() + ip_at + ether::tag_size * c.tags);
  EXPECT_EQ(info.vlan_tags, c.tags);
  EXPECT_EQ(info.valid, c.valid);
  EXPECT_EQ(info.protocol, c.protocol);
  EXPECT_EQ(info.has_ports, c.ports.has_value());
  if (c.ports) {
    EXPECT_EQ(info.src_port, c.ports->first);
    EXPECT_EQ(info.dst_port, c.ports->second);
  } else {
    // Ports must be cleared as well as flagged absent, so that a caller who overlooks `has_ports`
    // cannot pick up stale bytes.
    EXPECT_EQ(info.src_port, 0);
    EXPECT_EQ(info.dst_port, 0);
  }
  // Frames rejected by the transport check expect false here even when their header says
  // otherwise: `ipv4_first_fragment_short` has the more-fragments bit set, but having fewer than 4
  // transport bytes resets all the fields read from it.
  EXPECT_EQ(info.fragment, c.fragment);
  EXPECT_EQ(info.fragment_offset, c.fragment_offset);
}

// The lambda replaces gtest's running index by the case name, so a single case can be chosen with
// a test filter.
INSTANTIATE_TEST_SUITE_P(Frames, ParseFrame, ::testing::ValuesIn(parse_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ParseFrameDetails, PaddingIsCutFromTheDatagram) {
  v4_header h;
  h.protocol = proto_udp;
  bytes frame = ipv4_transport_frame(h, udp_datagram(7, 9, payload_of(2)));
  frame.resize(60, 0xee);
  const packet_info info = parse_frame(frame);
  // 20 header bytes plus 8 of UDP header plus 2 of payload. The 16 filler bytes at the end of the
  // frame belong to neither span.
  EXPECT_EQ(info.ip4.size(), 30u);
  EXPECT_EQ(info.transport.size(), 10u);
}

TEST(ParseFrameDetails, FragmentFieldsForTheFragmentTable) {
  v4_header h;
  h.protocol = proto_udp;
  h.identification = 0xbeef;
  // Both the flag and a nonzero offset, as in a middle fragment: the transport span must be empty
  // even though the frame has 16 bytes of data.
  h.flags_offset = ipv4::more_fragments | 3;
  bytes frame = ipv4_frame(h, payload_of(16));
  const packet_info info = parse_frame(frame);
  EXPECT_TRUE(info.more_fragments);
  EXPECT_EQ(info.fragment_offset, 3);
  EXPECT_TRUE(info.transport.empty());
  // Header byte order: the raw two bytes as they sit in the frame.
  const auto* id = reinterpret_cast<const uint8_t*>(&info.identification);
  EXPECT_EQ(id[0], 0xbe);
  EXPECT_EQ(id[1], 0xef);

  // IPv6: the Fragment header's 32-bit identification, likewise in header byte order.
  bytes later6 = fragment_header(proto_udp, 3, true);  // identification ca fe f0 0d
  append(later6, payload_of(16));
  bytes frame6 = ipv6_frame(v6_host, v6_remote, proto_fragment, later6);
  const packet_info info6 = parse_frame(frame6);
  EXPECT_TRUE(info6.more_fragments);
  const auto* id6 = reinterpret_cast<const uint8_t*>(&info6.identification6);
  // Compared byte by byte, since the integer value of the field depends on the host's byte order
  // while its bytes in memory do not.
  EXPECT_EQ(bytes(id6, id6 + 4), (bytes{0xca, 0xfe, 0xf0, 0x0d}));
}

// Every strict prefix of a good frame lies about its length: no ports, no reads past the end
// (each prefix is its own allocation, so the sanitizer sees any overrun).
TEST(ParseFrameDetails, EveryTruncationIsUnparsable) {
  v4_header udp_h;
  udp_h.protocol = proto_udp;
  // Three extension headers of 8, 16 and 8 bytes in front of TCP, so that the cuts fall inside and
  // between headers of different sizes.
  bytes chain = ext_header(proto_dest_options, 0);
  append(chain, ext_header(proto_routing, 1));
  append(chain, ext_header(proto_tcp, 0));
  append(chain, tcp_segment(1, 2, payload_of(9)));
  bytes frag6 = fragment_header(proto_tcp, 0, true);
  append(frag6, tcp_segment(3, 4, payload_of(8)));
  const std::vector<bytes> frames{
      ipv4_transport_frame({}, tcp_segment(50000, 443, payload_of(11))),
      ipv4_transport_frame(udp_h, udp_datagram(1, 2, payload_of(3))),
      ipv6_frame(v6_host, v6_remote, proto_hop_by_hop, chain),
      ipv6_frame(v6_host, v6_remote, proto_fragment, frag6),
  };
  for (const bytes& full : frames) {
    // Shows first that the whole frame has ports; otherwise the checks on its prefixes would pass
    // without proving anything. The cast only satisfies the writable span parameter, as parsing
    // does not write to the frame.
    ASSERT_TRUE(parse_frame(std::span(const_cast<bytes&>(full))).has_ports);
    // Stops one byte short of the full frame, since the full length is the one that must parse.
    for (size_t n = 0; n < full.size(); ++n) {
      bytes cut(full.begin(), full.begin() + n);
      const packet_info info = parse_frame(cut);
      ASSERT_FALSE(info.has_ports) << n;
      // Holds for the fragments too: the IP length field still announces the full datagram, so
      // each cut inside it is caught before any transport byte is looked at.
      ASSERT_FALSE(info.valid) << n;
      ASSERT_EQ(info.protocol, 0) << n;
      // From 14 bytes on the EtherType is readable and fixes the IP version, even when not one
      // byte of the IP header follows. At exactly 14 bytes the IP span is empty but not null,
      // which is what `has_ip4()` and `has_ip6()` test.
      ASSERT_EQ(info.has_ip4() || info.has_ip6(), n >= ether::header_size) << n;
    }
  }
}

// --- IPv6 extension headers ---------------------------------------------------------------------

struct walk_case {
  std::string name;
  uint8_t next;
  bytes behind;  // everything behind the fixed header
  // Counted from the start of the IPv6 header, so transport directly behind the fixed header is at
  // 40.
  std::optional<size_t> offset;
  uint8_t protocol;
};
void PrintTo(const walk_case& c, std::ostream* os) {
  *os << c.name;
}

// The expected offsets are written as sums of header sizes: an extension header with length value
// n takes 8 + 8 * n bytes, a fragment header always 8. In `three_headers` that gives 40 + 16 + 8 +
// 24 = 88. Cases without an offset still expect a protocol, because the walk reports the last
// next-header value it reached. `transport_beyond_end` leaves 3 bytes where the walk asks for at
// least 4, enough for the two ports.
std::vector<walk_case> walk_cases() {
  auto chain = [](std::initializer_list<bytes> parts) {
    bytes b;
    for (const bytes& p : parts) append(b, p);
    return b;
  };
  const bytes tcp = tcp_segment(1, 2, {});
  return {
      {"plain_tcp", proto_tcp, tcp, 40, proto_tcp},
      {"hop_by_hop_then_routing", proto_hop_by_hop,
       chain({ext_header(proto_routing, 0), ext_header(proto_tcp, 1), tcp}), 40 + 8 + 16,
       proto_tcp},
      {"three_headers", proto_hop_by_hop,
       chain({ext_header(proto_dest_options, 1), ext_header(proto_routing, 0),
              ext_header(proto_udp, 2), udp_datagram(1, 2, {})}),
       40 + 16 + 8 + 24, proto_udp},
      {"first_fragment", proto_fragment,
       chain({fragment_header(proto_udp, 0, true), udp_datagram(1, 2, {})}), 48, proto_udp},
      {"atomic_fragment", proto_fragment, chain({fragment_header(proto_tcp, 0, false), tcp}), 48,
       proto_tcp},
      {"later_fragment", proto_fragment,
       chain({fragment_header(proto_tcp, 1, true), payload_of(16)}), std::nullopt, proto_tcp},
      {"first_fragment_nothing_behind", proto_fragment, fragment_header(proto_udp, 0, true),
       std::nullopt, proto_udp},
      {"transport_beyond_end", proto_hop_by_hop, chain({ext_header(proto_tcp, 0), bytes{1, 2, 3}}),
       std::nullopt, proto_tcp},
      {"header_length_beyond_end", proto_routing, tail(ext_header(proto_udp, 200), 0, 16),
       std::nullopt, proto_udp},
      {"no_next_header", proto_hop_by_hop, ext_header(59, 0), std::nullopt, 59},
      {"esp_is_transport", 50, payload_of(16), 40, 50},
  };
}

class FindIpv6Transport : public ::testing::TestWithParam<walk_case> {};

TEST_P(FindIpv6Transport, Walks) {
  const walk_case& c = GetParam();
  const bytes frame = ipv6_frame(v6_host, v6_remote, c.next, c.behind);
  // The walk expects the IPv6 header at byte 0, so the Ethernet header is cut off. The copy also
  // ends exactly where the packet ends, which lets a memory checker see a read beyond it.
  const bytes packet(frame.begin() + ip_at, frame.end());
  const ipv6_transport found = find_ipv6_transport(packet);
  EXPECT_EQ(found.offset, c.offset);
  EXPECT_EQ(found.protocol, c.protocol);
}

INSTANTIATE_TEST_SUITE_P(Chains, FindIpv6Transport, ::testing::ValuesIn(walk_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(FindIpv6TransportDetails, NotVersionSix) {
  bytes frame = ipv6_frame(v6_host, v6_remote, proto_tcp, tcp_segment(1, 2, {}));
  // Version 4 in the first byte ends the walk before the next-header field is read. The protocol
  // therefore stays 0 although that field still says TCP.
  frame[ip_at] = 0x45;
  // The temporary packet may vanish after this statement, because the result carries an offset and
  // not a span into it.
  const ipv6_transport found = find_ipv6_transport(tail(frame, ip_at, frame.size() - ip_at));
  EXPECT_FALSE(found.offset);
  EXPECT_EQ(found.protocol, 0);
}

// --- IPv4 rewrite -------------------------------------------------------------------------------

void expect_v4_routed(const bytes& before, const bytes& after, const ipv4_address& src,
                      const ipv4_address& dst) {
  EXPECT_EQ(tail(after, 0, 6), bytes(uplink_gateway_mac.begin(), uplink_gateway_mac.end()));
  EXPECT_EQ(tail(after, 6, 6), bytes(uplink_mac.begin(), uplink_mac.end()));
  EXPECT_EQ(v4_src(after), src);
  EXPECT_EQ(v4_dst(after), dst);
  // A ones' complement sum over a header that includes its own correct checksum gives 0xffff, so
  // no expected checksum value is needed.
  EXPECT_EQ(reference_sum(ipv4_header_bytes(after)), 0xffff) << "IPv4 header checksum";
  const size_t header = v4_header_size(after);
  const uint8_t protocol = after[ip_at + 9];
  const size_t checksum_at = ip_at + header + checksum_field(protocol);
  // The 10 bytes from header offset 10 are the header checksum (2), the source (4) and the
  // destination (4). With the 12 MAC bytes and the transport checksum these are all the bytes the
  // rewrite may touch.
  EXPECT_EQ(with_fields_from(after, before, {{0, 12}, {ip_at + 10, 10}, {checksum_at, 2}}), before)
      << "only MACs, addresses and checksums change";
}

TEST(RouteRewriteV4, GoldenTcp) {
  // Checksums of both frames computed independently of this code.
  bytes frame = from_hex(
      "02000000000102000000000208004500002b1c4640004006deaa0a0000025db8d822c35001bb000000010000"
      "00005002ffffe6930000616263");
  const bytes expected = from_hex(
      "02bb0000000202aa0000000108004500002b1c464000400626f0c0a801145db8d822c35001bb000000010000"
      "00005002ffff2ed90000616263");
  ASSERT_TRUE(route_rewrite_v4(parse_frame(frame), uplink_mac, uplink_gateway_mac, uplink_v4,
                               {93, 184, 216, 34}));
  EXPECT_EQ(frame, expected);
}

struct v4_case {
  uint8_t protocol;
  size_t payload;
  bool options;
  // Sets the UDP checksum field to 0 before the rewrite. Only meaningful for UDP over IPv4, where
  // zero means that the sender gave no checksum.
  bool original_checksum_zero;
};
void PrintTo(const v4_case& c, std::ostream* os) {
  *os << (c.protocol == proto_tcp ? "tcp" : "udp") << " payload " << c.payload
      << (c.options ? " options" : "") << (c.original_checksum_zero ? " no checksum" : "");
}

class RouteRewriteV4Whole : public ::testing::TestWithParam<v4_case> {};

TEST_P(RouteRewriteV4Whole, ChecksumsVerify) {
  const v4_case c = GetParam();
  v4_header h;
  h.protocol = c.protocol;
  // Three no-operations and an end-of-list byte. Options have to fill whole 4-byte words, because
  // the header length is counted in them; here it becomes 24.
  if (c.options) h.options = {0x01, 0x01, 0x01, 0x00};
  bytes frame = ipv4_transport_frame(h, segment(c.protocol, 50000, 443, payload_of(c.payload)));
  const size_t seg_at = ip_at + v4_header_size(frame);
  // Sends the rewrite down its one path that computes a checksum from scratch. Everywhere else an
  // existing checksum is adjusted.
  if (c.original_checksum_zero) set16(frame, seg_at + 6, 0);
  const bytes before = frame;
  const ipv4_address new_dst{203, 0, 113, 9};

  ASSERT_TRUE(
      route_rewrite_v4(parse_frame(frame), uplink_mac, uplink_gateway_mac, uplink_v4, new_dst));

  expect_v4_routed(before, frame, uplink_v4, new_dst);
  const bytes seg = tail(frame, seg_at, frame.size() - seg_at);
  // The pseudo-header is built from the new addresses. Verifying against the old ones would pass
  // only if the transport checksum had been left alone.
  EXPECT_TRUE(transport_verifies(pseudo_v4(uplink_v4, new_dst, c.protocol, seg.size()), seg));
}

// Payloads of 1460 for TCP and 1472 for UDP fill a 1500-byte IP packet. The odd sizes 1, 3 and 333
// leave a last byte without a partner in the 16-bit sum.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouteRewriteV4Whole,
    ::testing::Values(v4_case{proto_tcp, 0, false, false}, v4_case{proto_tcp, 1, false, false},
                      v4_case{proto_tcp, 333, true, false}, v4_case{proto_tcp, 1460, false, false},
                      v4_case{proto_udp, 0, false, false}, v4_case{proto_udp, 3, true, false},
                      v4_case{proto_udp, 1472, false, false}, v4_case{proto_udp, 40, false, true}));

TEST(RouteRewriteV4, PaddingStaysOutOfTheChecksum) {
  v4_header h;
  h.protocol = proto_udp;
  bytes frame = ipv4_transport_frame(h, udp_datagram(7, 9, payload_of(3)));
  const size_t datagram_end = frame.size();
  // The filler is nonzero on purpose, since zero bytes would not change a sum that wrongly
  // included them.
  frame.resize(60, 0xee);
  ASSERT_TRUE(
      route_rewrite_v4(parse_frame(frame), uplink_mac, uplink_gateway_mac, uplink_v4, h.dst));
  const bytes seg = tail(frame, ip_at + 20, datagram_end - ip_at - 20);
  // The length in the pseudo-header is that of the datagram, 11 bytes, and not of the padded rest
  // of the frame.
  EXPECT_TRUE(transport_verifies(pseudo_v4(uplink_v4, h.dst, proto_udp, seg.size()), seg));
  EXPECT_EQ(tail(frame, datagram_end, 60 - datagram_end), bytes(60 - datagram_end, 0xee));
}

TEST(RouteRewriteV4, ComputedZeroUdpChecksumGoesOutAsOnes) {
  v4_header h;
  h.protocol = proto_udp;
  const ipv4_address dst = h.dst;
  // An even payload length keeps the last two bytes aligned as one 16-bit word of the sum, which
  // the next steps rely on.
  bytes seg = udp_datagram(1000, 2000, payload_of(10));
  // Choose the last two payload bytes so that the sum under the new addresses is all ones.
  set16(seg, seg.size() - 2, 0);
  bytes all = pseudo_v4(uplink_v4, dst, proto_udp, seg.size());
  append(all, seg);
  // Adding the complement of a sum to that sum gives all ones: 0x1234 + 0xedcb = 0xffff. The
  // checksum is the complement of the total, so it would come out as 0, which in UDP means "none".
  // The sum covers the checksum field too, so that field must still be zero in `seg` at this
  // point.
  set16(seg, seg.size() - 2, static_cast<uint16_t>(~reference_sum(all)));
  bytes frame = ipv4_transport_frame(h, seg);
  ASSERT_TRUE(route_rewrite_v4(parse_frame(frame), uplink_mac, uplink_gateway_mac, uplink_v4, dst));
  EXPECT_EQ(get16(frame, ip_at + 20 + 6), 0xffff);
}

// Splits a whole datagram's transport bytes into IPv4 fragments at the given byte offsets
// (multiples of 8), each a frame of its own.
std::vector<bytes> fragments_v4(const v4_header& h, const bytes& datagram,
                                std::vector<size_t> cuts) {
  // With 0 in front and the size at the end, each neighbouring pair of cuts bounds one fragment.
  // Cuts {8, 48} of a 108-byte datagram give the ranges 0-8, 8-48 and 48-108.
  cuts.insert(cuts.begin(), 0);
  cuts.push_back(datagram.size());
  std::vector<bytes> frames;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    v4_header part = h;
    // The header stores the offset in 8-byte units, hence the need for cuts at multiples of 8.
    // Every fragment except the last carries the more-fragments bit; for the three ranges above
    // the offsets are 0, 1 and 6.
    part.flags_offset =
        static_cast<uint16_t>(cuts[i] / 8 | (i + 2 < cuts.size() ? ipv4::more_fragments : 0));
    frames.push_back(
        ipv4_frame(part, bytes(datagram.begin() + cuts[i], datagram.begin() + cuts[i + 1])));
  }
  return frames;
}

struct fragment_case {
  std::string name;
  uint8_t protocol;
  std::vector<size_t> cuts;
};
void PrintTo(const fragment_case& c, std::ostream* os) {
  *os << c.name;
}

class RouteRewriteV4Fragments : public ::testing::TestWithParam<fragment_case> {};

// However the datagram was cut, the reassembled datagram verifies under the new addresses;
// fragments that do not carry the checksum field keep their bytes.
TEST_P(RouteRewriteV4Fragments, ReassembledDatagramVerifies) {
  const fragment_case& c = GetParam();
  v4_header h;
  h.protocol = c.protocol;
  bytes datagram = segment(c.protocol, 50000, 443, payload_of(100));
  // Set over the whole datagram before it is cut. The rewrite only adjusts a fragment's checksum,
  // so a wrong value here would still be wrong after reassembly.
  set16(datagram, checksum_field(c.protocol),
        reference_transport_checksum(pseudo_v4(h.src, h.dst, c.protocol, datagram.size()), datagram,
                                     c.protocol));
  std::vector<bytes> frames = fragments_v4(h, datagram, c.cuts);

  bytes reassembled;
  for (bytes& frame : frames) {
    const bytes before = frame;
    const packet_info info = parse_frame(frame);
    ASSERT_TRUE(info.fragment);
    // Each fragment is rewritten without knowledge of the others. This works because the change to
    // the checksum depends only on the old and new addresses, not on the payload.
    ASSERT_TRUE(route_rewrite_v4(info, uplink_mac, uplink_gateway_mac, uplink_v4, h.dst));
    EXPECT_EQ(reference_sum(ipv4_header_bytes(frame)), 0xffff);
    const size_t start = info.fragment_offset * size_t{8};
    const size_t field = checksum_field(c.protocol);
    // Testing the first byte of the field is enough: the field starts at an even offset and the
    // cuts are multiples of 8, so its two bytes cannot end up in different fragments.
    const bool carries_field = field >= start && field < start + (frame.size() - ip_at - 20);
    const bytes data = tail(frame, ip_at + 20, frame.size() - ip_at - 20);
    if (!carries_field) {
      EXPECT_EQ(data, tail(before, ip_at + 20, before.size() - ip_at - 20));
    }
    append(reassembled, data);
  }
  ASSERT_EQ(reassembled.size(), datagram.size());
  EXPECT_TRUE(
      transport_verifies(pseudo_v4(uplink_v4, h.dst, c.protocol, reassembled.size()), reassembled));
  // Verifying alone would accept a payload change that the checksum happened to balance. This
  // shows that the checksum field is the only transport field that differs.
  EXPECT_EQ(with_fields_from(reassembled, datagram, {{checksum_field(c.protocol), 2}}), datagram);
}

// The TCP checksum is at byte 16 and the UDP one at byte 6, so the cuts decide which fragment
// holds it. `tcp_tiny_first` leaves it at byte 8 of the second fragment; cuts {8, 16} make it the
// very first bytes of the third.
INSTANTIATE_TEST_SUITE_P(Cuts, RouteRewriteV4Fragments,
                         ::testing::Values(fragment_case{"udp_two", proto_udp, {64}},
                                           fragment_case{"udp_three", proto_udp, {8, 48}},
                                           fragment_case{"tcp_two", proto_tcp, {64}},
                                           fragment_case{"tcp_tiny_first", proto_tcp, {8}},
                                           fragment_case{"tcp_field_in_third", proto_tcp, {8, 16}},
                                           fragment_case{
                                               "tcp_field_in_second", proto_tcp, {8, 24}}),
                         [](const auto& info) { return info.param.name; });

// --- IPv6 rewrite -------------------------------------------------------------------------------

TEST(RouteRewriteV6, GoldenUdpBehindHopByHop) {
  // Checksums of both frames computed independently of this code.
  bytes frame = from_hex(
      "02000000000102000000000286dd6000000000150040fd00000000000000000000000000000220010db800000"
      "0000000000000000001110001040000000014e90035000d7c2768656c6c6f");
  // The source changes from fd00::2, whose words sum to 0xfd02, to 2001:db8:1::20, which sums to
  // 0x2dda. In ones' complement that is a rise of 0x30d7, so the UDP checksum goes from 0x7c27 to
  // 0x4b50. It sits behind the 8-byte hop-by-hop header, which itself must not change.
  const bytes expected = from_hex(
      "02bb0000000202aa0000000186dd600000000015004020010db800010000000000000000002020010db800000"
      "0000000000000000001110001040000000014e90035000d4b5068656c6c6f");
  ASSERT_TRUE(
      route_rewrite_v6(parse_frame(frame), uplink_mac, uplink_gateway_mac, uplink_v6, v6_remote));
  EXPECT_EQ(frame, expected);
}

struct v6_case {
  std::string name;
  uint8_t protocol;
  std::vector<uint8_t> chain;  // extension header types in order
  size_t payload;
};
void PrintTo(const v6_case& c, std::ostream* os) {
  *os << c.name;
}

// Builds everything behind the fixed IPv6 header, with a transport checksum that is right for
// `src` and `dst`. It also returns what the caller cannot derive simply: the type of the first
// header, and the offset in the frame where the transport header will start.
bytes v6_datagram(const v6_case& c, const ipv6_address& src, const ipv6_address& dst,
                  uint8_t& first_next, size_t& transport_at) {
  bytes behind;
  first_next = c.chain.empty() ? c.protocol : c.chain.front();
  for (size_t i = 0; i < c.chain.size(); ++i) {
    const uint8_t next = i + 1 < c.chain.size() ? c.chain[i + 1] : c.protocol;
    // Passing the index as the length value makes each header 8 bytes longer than the one before.
    // Three headers take 8 + 16 + 24 = 48 bytes, so a walk that assumed a fixed size would miss
    // the transport header.
    append(behind, ext_header(next, static_cast<uint8_t>(i)));
  }
  transport_at = ip_at + 40 + behind.size();
  bytes seg = segment(c.protocol, 50000, 443, payload_of(c.payload));
  set16(seg, checksum_field(c.protocol),
        reference_transport_checksum(pseudo_v6(src, dst, c.protocol, seg.size()), seg, c.protocol));
  append(behind, seg);
  return behind;
}

class RouteRewriteV6Whole : public ::testing::TestWithParam<v6_case> {};

TEST_P(RouteRewriteV6Whole, ChecksumVerifies) {
  const v6_case& c = GetParam();
  uint8_t next;
  size_t transport_at;
  bytes frame =
      ipv6_frame(v6_host, v6_remote, 0, v6_datagram(c, v6_host, v6_remote, next, transport_at));
  // Patched in afterwards because `next` is filled in by a call that is itself an argument of
  // `ipv6_frame`. The order in which arguments are evaluated is unspecified, so `next` could not
  // be passed in the same call.
  frame[ip_at + 6] = next;
  const bytes before = frame;

  // The reply direction: the destination becomes the tunnel adapter's address.
  ASSERT_TRUE(
      route_rewrite_v6(parse_frame(frame), uplink_mac, uplink_gateway_mac, v6_remote, uplink_v6));

  EXPECT_EQ(tail(frame, 0, 6), bytes(uplink_gateway_mac.begin(), uplink_gateway_mac.end()));
  EXPECT_EQ(tail(frame, 6, 6), bytes(uplink_mac.begin(), uplink_mac.end()));
  EXPECT_EQ(v6_addr(frame, 8), v6_remote);
  EXPECT_EQ(v6_addr(frame, 24), uplink_v6);
  const bytes seg = tail(frame, transport_at, frame.size() - transport_at);
  EXPECT_TRUE(transport_verifies(pseudo_v6(v6_remote, uplink_v6, c.protocol, seg.size()), seg));
  // The 32 bytes at IPv6 header offset 8 are both addresses. The extension headers are not listed,
  // so they must come through unchanged.
  EXPECT_EQ(
      with_fields_from(frame, before,
                       {{0, 12}, {ip_at + 8, 32}, {transport_at + checksum_field(c.protocol), 2}}),
      before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RouteRewriteV6Whole,
    ::testing::Values(v6_case{"tcp", proto_tcp, {}, 0}, v6_case{"tcp_odd", proto_tcp, {}, 1441},
                      v6_case{"udp_full", proto_udp, {}, 1452},
                      v6_case{"tcp_hop_by_hop", proto_tcp, {proto_hop_by_hop}, 7},
                      v6_case{"udp_three_headers",
                              proto_udp,
                              {proto_hop_by_hop, proto_dest_options, proto_routing},
                              100}),
    [](const auto& info) { return info.param.name; });

TEST(RouteRewriteV6, ComputedZeroUdpChecksumGoesOutAsOnes) {
  bytes seg = udp_datagram(1000, 2000, payload_of(10));
  set16(seg, seg.size() - 2, 0);
  bytes all = pseudo_v6(uplink_v6, v6_remote, proto_udp, seg.size());
  append(all, seg);
  set16(seg, seg.size() - 2, static_cast<uint16_t>(~reference_sum(all)));
  // Gives the datagram a correct checksum for its old addresses, so that the adjustment arrives at
  // the zero result prepared above. For UDP over IPv6 zero is not allowed at all, which is why
  // 0xffff has to go out.
  set16(seg, 6,
        reference_transport_checksum(pseudo_v6(v6_host, v6_remote, proto_udp, seg.size()), seg,
                                     proto_udp));
  bytes frame = ipv6_frame(v6_host, v6_remote, proto_udp, seg);
  ASSERT_TRUE(
      route_rewrite_v6(parse_frame(frame), uplink_mac, uplink_gateway_mac, uplink_v6, v6_remote));
  EXPECT_EQ(get16(frame, ip_at + 40 + 6), 0xffff);
}

class RouteRewriteV6Fragments : public ::testing::TestWithParam<uint8_t> {};

// The first fragment's checksum is adjusted so that the reassembled datagram verifies under the
// new addresses; the later fragment keeps its bytes.
TEST_P(RouteRewriteV6Fragments, ReassembledDatagramVerifies) {
  const uint8_t protocol = GetParam();
  bytes datagram = segment(protocol, 50000, 443, payload_of(120));
  set16(datagram, checksum_field(protocol),
        reference_transport_checksum(pseudo_v6(v6_host, v6_remote, protocol, datagram.size()),
                                     datagram, protocol));
  bytes first = fragment_header(protocol, 0, true);
  append(first, tail(datagram, 0, 64));
  // Offset 8 in units of 8 bytes is byte 64, exactly where the first fragment ends.
  bytes later = fragment_header(protocol, 8, false);
  append(later, tail(datagram, 64, datagram.size() - 64));
  bytes first_frame = ipv6_frame(v6_host, v6_remote, proto_fragment, first);
  bytes later_frame = ipv6_frame(v6_host, v6_remote, proto_fragment, later);
  const bytes later_before = later_frame;

  ASSERT_TRUE(route_rewrite_v6(parse_frame(first_frame), uplink_mac, uplink_gateway_mac, uplink_v6,
                               v6_remote));
  ASSERT_TRUE(route_rewrite_v6(parse_frame(later_frame), uplink_mac, uplink_gateway_mac, uplink_v6,
                               v6_remote));

  EXPECT_EQ(v6_addr(later_frame, 8), uplink_v6);
  // Only the MACs and the source address are restored. The destination was rewritten to the value
  // it already had, so leaving it out of the list checks that too.
  EXPECT_EQ(with_fields_from(later_frame, later_before, {{0, 12}, {ip_at + 8, 16}}), later_before);
  // The transport bytes of both frames start behind the 40-byte IPv6 header and the 8-byte
  // fragment header.
  bytes reassembled = tail(first_frame, ip_at + 48, 64);
  append(reassembled, tail(later_frame, ip_at + 48, datagram.size() - 64));
  EXPECT_TRUE(transport_verifies(pseudo_v6(uplink_v6, v6_remote, protocol, reassembled.size()),
                                 reassembled));
}

INSTANTIATE_TEST_SUITE_P(Protocols, RouteRewriteV6Fragments,
                         ::testing::Values(proto_tcp, proto_udp));

// --- corrupted datagrams ------------------------------------------------------------------------

struct corruption_case {
  std::string name;
  bool ipv6;
  uint8_t protocol;
  // Must not hit a length, version or protocol field: the parser would then refuse the frame and
  // the rewrite under test would not run.
  size_t flipped;  // offset in the frame of the byte damaged on the way
};
void PrintTo(const corruption_case& c, std::ostream* os) {
  *os << c.name;
}

class RouteRewriteCorrupted : public ::testing::TestWithParam<corruption_case> {};

// A datagram damaged on its way still fails its checksums after the rewrite, so the receiving
// stack drops it rather than take the damage for data.
TEST_P(RouteRewriteCorrupted, StaysDetectablyCorrupt) {
  const corruption_case& c = GetParam();
  bytes frame;
  size_t transport_at;
  if (c.ipv6) {
    bytes seg = segment(c.protocol, 50000, 443, payload_of(64));
    set16(seg, checksum_field(c.protocol),
          reference_transport_checksum(pseudo_v6(v6_host, v6_remote, c.protocol, seg.size()), seg,
                                       c.protocol));
    frame = ipv6_frame(v6_host, v6_remote, c.protocol, seg);
    transport_at = ip_at + 40;
  } else {
    v4_header h;
    h.protocol = c.protocol;
    frame = ipv4_transport_frame(h, segment(c.protocol, 50000, 443, payload_of(64)));
    transport_at = ip_at + 20;
  }
  // Flips a single bit, which always changes a 16-bit ones' complement sum and so cannot cancel
  // itself out.
  frame[c.flipped] ^= 0x10;

  const packet_info info = parse_frame(frame);
  const bool rewritten =
      c.ipv6 ? route_rewrite_v6(info, uplink_mac, uplink_gateway_mac, uplink_v6, v6_remote)
             : route_rewrite_v4(info, uplink_mac, uplink_gateway_mac, uplink_v4, v4_dst(frame));
  // The rewrite is expected to succeed on damaged data. It does not verify checksums; it only has
  // to carry the mismatch over to the new addresses.
  ASSERT_TRUE(rewritten);

  const bytes seg = tail(frame, transport_at, frame.size() - transport_at);
  const bytes pseudo = c.ipv6 ? pseudo_v6(uplink_v6, v6_remote, c.protocol, seg.size())
                              : pseudo_v4(uplink_v4, v4_dst(frame), c.protocol, seg.size());
  // Damage in front of the transport header is covered by the IPv4 header checksum and not by the
  // transport one. This branch reads an IPv4 header, so an IPv6 case must place its damage in the
  // transport part.
  const bool header_damaged = c.flipped < transport_at;
  if (header_damaged) {
    EXPECT_NE(reference_sum(ipv4_header_bytes(frame)), 0xffff) << "IPv4 header checksum";
  } else {
    EXPECT_FALSE(transport_verifies(pseudo, seg));
    if (!c.ipv6) {
      EXPECT_EQ(reference_sum(ipv4_header_bytes(frame)), 0xffff);
    }
  }
}

// The damaged bytes are 30 bytes into the transport part, which is payload for TCP and UDP alike,
// and the IPv4 TTL at header offset 8, which the parser does not look at.
INSTANTIATE_TEST_SUITE_P(
    Damage, RouteRewriteCorrupted,
    ::testing::Values(corruption_case{"tcp_v4_payload", false, proto_tcp, ip_at + 20 + 30},
                      corruption_case{"udp_v4_payload", false, proto_udp, ip_at + 20 + 30},
                      corruption_case{"v4_header_ttl", false, proto_tcp, ip_at + 8},
                      corruption_case{"tcp_v6_payload", true, proto_tcp, ip_at + 40 + 30},
                      corruption_case{"udp_v6_payload", true, proto_udp, ip_at + 40 + 30}),
    [](const auto& info) { return info.param.name; });

// --- refusals -----------------------------------------------------------------------------------

struct refusal_case {
  std::string name;
  bytes frame;
  int family;  // which rewrite is asked
};
void PrintTo(const refusal_case& c, std::ostream* os) {
  *os << c.name;
}

// Covers both kinds of refusal: frames that parse as valid but must not be moved (tagged,
// source-routed, neither TCP nor UDP), and frames whose lengths do not hold. Two cases ask for the
// wrong IP version on a sound frame.
std::vector<refusal_case> refusal_cases() {
  const bytes tcp4 = ipv4_transport_frame({}, tcp_segment(1, 2, payload_of(4)));
  const bytes tcp6 = ipv6_frame(v6_host, v6_remote, proto_tcp, tcp_segment(1, 2, payload_of(4)));
  v4_header icmp;
  icmp.protocol = proto_icmp;
  v4_header lsrr;
  lsrr.options = {0x83, 0x07, 0x04, 10, 0, 0, 9, 0x00};
  bytes vlan = tcp4;
  vlan.insert(vlan.begin() + 12, {0x81, 0x00, 0x00, 0x05});
  bytes qinq = vlan;
  qinq.insert(qinq.begin() + 12, {0x88, 0xa8, 0x00, 0x07});
  bytes vlan_arp = patched(vlan, 16, {0x08, 0x06});
  const bytes vlan_cut = tail(vlan, 0, 17);
  // One segment left means that the checksum was computed for a final destination other than the
  // one in the IPv6 header, so an adjustment from the header's address would be wrong.
  bytes routed = ext_header(proto_tcp, 2, /*segments left*/ 1);
  append(routed, tcp_segment(1, 2, {}));
  bytes short_first = fragment_header(proto_tcp, 0, true);
  // Eight bytes are enough for the ports, so the frame parses as valid, but the TCP checksum would
  // need 16 + 2 = 18. The rewrite has to refuse it by its own check.
  append(short_first, payload_of(8));
  // A later fragment has no transport header, so the protocol named in its fragment header is the
  // only ground for refusing it.
  bytes later_other = fragment_header(proto_icmpv6, 2, false);
  append(later_other, payload_of(8));
  return {
      {"v4_vlan_tagged", vlan, 4},
      {"v4_icmp", ipv4_frame(icmp, payload_of(8)), 4},
      {"v4_source_routed", ipv4_transport_frame(lsrr, tcp_segment(1, 2, {})), 4},
      {"v4_length_lies", patched(tcp4, ip_at + 2, {0x05, 0xdc}), 4},
      {"v4_given_ipv6", tcp6, 4},
      {"v6_given_ipv4", tcp4, 6},
      {"v6_icmpv6", ipv6_frame(v6_host, v6_remote, proto_icmpv6, payload_of(8)), 6},
      {"v6_routing_pending", ipv6_frame(v6_host, v6_remote, proto_routing, routed), 6},
      {"v6_first_fragment_without_checksum",
       ipv6_frame(v6_host, v6_remote, proto_fragment, short_first), 6},
      {"v6_later_fragment_not_tcp_udp", ipv6_frame(v6_host, v6_remote, proto_fragment, later_other),
       6},
      {"v6_tcp_cut", ipv6_frame(v6_host, v6_remote, proto_tcp, payload_of(12)), 6},
  };
}

class RouteRewriteRefuses : public ::testing::TestWithParam<refusal_case> {};

TEST_P(RouteRewriteRefuses, LeavesFrameUntouched) {
  const refusal_case& c = GetParam();
  bytes frame = c.frame;
  const packet_info info = parse_frame(frame);
  const bool rewritten =
      c.family == 4 ? route_rewrite_v4(info, uplink_mac, uplink_gateway_mac, uplink_v4, uplink_v4)
                    : route_rewrite_v6(info, uplink_mac, uplink_gateway_mac, uplink_v6, uplink_v6);
  EXPECT_FALSE(rewritten);
  // Catches a rewrite that writes the MACs or addresses before its last check. The new addresses
  // and MACs asked for are the uplink's, so such a partial write would show up as a difference.
  EXPECT_EQ(frame, c.frame);
}

INSTANTIATE_TEST_SUITE_P(Frames, RouteRewriteRefuses, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace hl::wardhook
