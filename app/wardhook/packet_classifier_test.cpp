// Verdicts of the three packet callbacks on real frames, with owners from the simulated
// owner-module tables and the tracker ageing on the simulated clock; then the same callbacks on
// several threads while the state they read is replaced and the tracker sweeps.
#include "app/wardhook/packet_classifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/wardhook/packet/test_frames.h"
#include "platform/iphelper.h"
#include "platform/sim/sim_owner_tables.h"

namespace hl::wardhook {
namespace {

using namespace hl::wardhook::test;
using std::chrono::seconds;

constexpr uint32_t kOurs = 100;
constexpr uint32_t kForeign = 200;

const mac_address uplink_mac{0x00, 0x15, 0x5d, 0x01, 0x02, 0x03};
const mac_address uplink_gateway_mac{0x00, 0x15, 0x5d, 0xfe, 0x00, 0x01};
const mac_address tunnel_mac{0x02, 0xaa, 0, 0, 0, 0x01};
const mac_address tunnel_gateway_mac{0x02, 0xaa, 0, 0, 0, 0x02};
const ipv4_address uplink_v4{192, 168, 1, 10};
const ipv4_address tunnel_v4{10, 8, 0, 2};
const ipv4_address web{93, 184, 216, 34};
const ipv6_address uplink_v6{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
const ipv6_address tunnel_v6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};

IpAddress ip(const ipv4_address& a) { return IpAddress::v4(a); }
IpAddress ip(const ipv6_address& a) { return IpAddress::v6(a); }

inet_address inet(const ipv4_address& a) {
  inet_address out{kAfInet, {}};
  std::copy(a.begin(), a.end(), out.bytes.begin());
  return out;
}
inet_address inet(const ipv6_address& a) { return {kAfInet6, a}; }

internet_interface record(uint64_t handle, const mac_address& mac, const mac_address& gateway,
                          const ipv4_address& v4, const ipv6_address& v6) {
  internet_interface r;
  r.adapter_handle = handle;
  r.hw_address = mac;
  r.gateway_hw_address = gateway;
  r.address = inet(v4);
  r.address6 = inet(v6);
  return r;
}

bytes v4_frame(uint8_t protocol, ipv4_address src, uint16_t sport, ipv4_address dst,
               uint16_t dport, size_t payload = 32) {
  v4_header h;
  h.src = src;
  h.dst = dst;
  h.protocol = protocol;
  return ipv4_transport_frame(h, segment(protocol, sport, dport, payload_of(payload)));
}

bytes v4_raw(uint8_t protocol) {
  v4_header h;
  h.src = uplink_v4;
  h.dst = web;
  h.protocol = protocol;
  return ipv4_frame(h, payload_of(24));
}

bytes v6_frame(uint8_t protocol, const ipv6_address& src, uint16_t sport, const ipv6_address& dst,
               uint16_t dport, size_t payload = 32) {
  bytes seg = segment(protocol, sport, dport, payload_of(payload));
  set16(seg, checksum_field(protocol),
        reference_transport_checksum(pseudo_v6(src, dst, protocol, seg.size()), seg, protocol));
  return ipv6_frame(src, dst, protocol, seg);
}

// The IPv4 header checksum and the transport checksum of an unfragmented frame both verify.
void expect_v4_checksums(const bytes& frame) {
  const size_t header = size_t{frame[14] & 0x0fu} * 4;
  EXPECT_EQ(reference_sum(bytes(frame.begin() + 14, frame.begin() + 14 + header)), 0xffff);
  const bytes seg(frame.begin() + 14 + header, frame.end());
  ipv4_address src, dst;
  std::copy_n(frame.begin() + 26, 4, src.begin());
  std::copy_n(frame.begin() + 30, 4, dst.begin());
  EXPECT_TRUE(transport_verifies(pseudo_v4(src, dst, frame[23], seg.size()), seg));
}

void expect_v6_checksum(const bytes& frame) {
  const bytes seg(frame.begin() + 54, frame.end());
  ipv6_address src, dst;
  std::copy_n(frame.begin() + 22, 16, src.begin());
  std::copy_n(frame.begin() + 38, 16, dst.begin());
  EXPECT_TRUE(transport_verifies(pseudo_v6(src, dst, frame[20], seg.size()), seg));
}

template <size_t N>
std::array<uint8_t, N> at(const bytes& frame, size_t offset) {
  std::array<uint8_t, N> out;
  std::copy_n(frame.begin() + static_cast<ptrdiff_t>(offset), N, out.begin());
  return out;
}

class classifier_test : public ::testing::Test {
 protected:
  classifier_test() {
    tables.addProcess(kOurs, u"hushlink.exe", u"C:\\Program Files\\HushLink\\hushlink.exe");
    tables.addProcess(kForeign, u"svchost.exe", u"C:\\Program Files\\HushLinkX\\svchost.exe");
    state.our_apps_path.exchange(std::make_shared<const std::u16string>(u"c:\\program files\\hushlink"));
    state.kill_switch = true;
    set_vpn(false);
    state.tracker.exchange(tracker);
  }
  ~classifier_test() override { tracker->stop(); }

  void set_vpn(bool up) {
    internet_interfaces records;
    records[1] = record(7, uplink_mac, uplink_gateway_mac, uplink_v4, uplink_v6);
    records[0] = up ? record(9, tunnel_mac, tunnel_gateway_mac, tunnel_v4, tunnel_v6) : records[1];
    state.interfaces.exchange(std::make_shared<const internet_interfaces>(records));
  }

  IntermediateBuffer buffer(const bytes& frame, bool outgoing) {
    IntermediateBuffer b;
    b.deviceFlags = outgoing ? kPacketOnSend : kPacketOnReceive;
    b.length = static_cast<uint32_t>(frame.size());
    std::copy(frame.begin(), frame.end(), b.buffer.begin());
    return b;
  }
  static bytes frame_of(const IntermediateBuffer& b) {
    return bytes(b.buffer.begin(), b.buffer.begin() + b.length);
  }

  // Runs one callback (0: slot 0 out, 1: slot 1 out, 2: slot 1 in) on a copy of `frame`.
  packet_action run(int which, bytes& frame) {
    IntermediateBuffer b = buffer(frame, which != 2);
    const packet_action verdict = which == 0   ? classifier.on_default_if_outgoing(b)
                                  : which == 1 ? classifier.on_non_vpn_if_outgoing(b)
                                               : classifier.on_non_vpn_if_incoming(b);
    frame = frame_of(b);
    return verdict;
  }

  // Moves time on by `by` and waits for the sweep that the expiry thread makes then.
  void sweep_after(std::chrono::nanoseconds by) {
    const uint64_t done = tracker->sweeps();
    clock.advance(by);
    tracker->await_sweeps(done + 1);
  }

  SimOwnerTables tables;
  owner_lookup owners{tables};
  shared_state state;
  packet_classifier classifier{state, owners};
  SimClock clock;
  std::shared_ptr<connection_tracker> tracker = std::make_shared<connection_tracker>(clock);
};

struct verdict_case {
  const char* name;
  bytes frame;
  packet_action verdict;
};

TEST_F(classifier_test, KillSwitchOffPassesEverythingUnparsed) {
  state.kill_switch = false;
  v4_header first;
  first.protocol = proto_udp;
  first.flags_offset = ipv4::more_fragments;
  const bytes frames[] = {v4_raw(47), v4_frame(proto_udp, uplink_v4, 50002, web, 53),
                          ipv4_frame(first, udp_datagram(50002, 53, payload_of(40))), bytes(3, 0)};
  for (bytes frame : frames) {
    const bytes before = frame;
    EXPECT_EQ(run(1, frame), packet_action::pass);
    EXPECT_EQ(run(0, frame), packet_action::pass);
    EXPECT_EQ(frame, before);
  }
  // Had the first fragment been parsed, its ports would be remembered.
  std::lock_guard lock(tracker->fragment_table.mutex);
  EXPECT_TRUE(tracker->fragment_table.entries.empty());
}

TEST_F(classifier_test, KillSwitchVerdictsWithoutVpn) {
  tables.addTcp(ip(uplink_v4), 50000, ip(web), 443, kOurs);
  tables.addUdp(IpAddress::v4({0, 0, 0, 0}), 50001, kOurs);
  tables.addUdp(IpAddress::v4({0, 0, 0, 0}), 50002, kForeign);
  tables.addTcp(ip(uplink_v6), 50003, ip(tunnel_v6), 443, kOurs);
  tables.addTcp(ip(uplink_v4), 50004, ip(web), 443, 4);  // owner unreadable

  bytes vlan = ether_header(0x8100);
  add(vlan, {0, 5, 0x08, 0x00});
  const bytes gre = v4_raw(47);
  append(vlan, bytes(gre.begin() + 14, gre.end()));
  bytes truncated = v4_frame(proto_tcp, uplink_v4, 50000, web, 443);
  truncated.resize(14 + 20 + 10);  // the header announces more than the frame holds
  bytes v6_later = ether_header(ether::type_ipv6);
  v6_later = ipv6_frame(uplink_v6, tunnel_v6, proto_fragment,
                        [] {
                          bytes p = fragment_header(proto_udp, 4, false);
                          append(p, payload_of(16));
                          return p;
                        }());
  bytes arp = ether_header(0x0806);
  append(arp, payload_of(28));

  const verdict_case cases[] = {
      {"ICMP echo", v4_raw(proto_icmp), packet_action::pass},
      {"ICMPv6", ipv6_frame(uplink_v6, tunnel_v6, proto_icmpv6, payload_of(16)),
       packet_action::pass},
      {"GRE", v4_raw(47), packet_action::drop},
      {"ESP", v4_raw(50), packet_action::drop},
      {"DNS from a foreign process", v4_frame(proto_udp, uplink_v4, 50002, web, 53),
       packet_action::drop},
      {"DNS from ours", v4_frame(proto_udp, uplink_v4, 50001, web, 53), packet_action::pass},
      {"TCP from ours", v4_frame(proto_tcp, uplink_v4, 50000, web, 443), packet_action::pass},
      {"TCP over IPv6 from ours", v6_frame(proto_tcp, uplink_v6, 50003, tunnel_v6, 443),
       packet_action::pass},
      {"TCP nobody owns", v4_frame(proto_tcp, uplink_v4, 50009, web, 443), packet_action::drop},
      {"TCP of an unreadable owner", v4_frame(proto_tcp, uplink_v4, 50004, web, 443),
       packet_action::drop},
      {"truncated TCP", truncated, packet_action::drop},
      {"IPv6 later fragment", v6_later, packet_action::drop},
      {"VLAN-tagged GRE: judged as untagged", vlan, packet_action::drop},
      {"ARP", arp, packet_action::pass},
      {"runt", bytes(10, 0xff), packet_action::pass},
  };
  for (const verdict_case& c : cases) {
    bytes frame = c.frame;
    EXPECT_EQ(run(1, frame), c.verdict) << c.name;
    frame = c.frame;
    EXPECT_EQ(run(0, frame), c.verdict) << c.name << " (slot 0 without a VPN)";
    frame = c.frame;
    EXPECT_EQ(run(2, frame), packet_action::pass) << c.name << " (incoming without a VPN)";
  }
}

TEST_F(classifier_test, DnsFromAnyProcessPassesWhileVpnIsUp) {
  tables.addUdp(IpAddress::v4({0, 0, 0, 0}), 50002, kForeign);
  set_vpn(true);
  bytes dns = v4_frame(proto_udp, uplink_v4, 50002, web, 53);
  EXPECT_EQ(run(1, dns), packet_action::pass);
  bytes other = v4_frame(proto_udp, uplink_v4, 50002, web, 123);
  EXPECT_EQ(run(1, other), packet_action::drop);
}

TEST_F(classifier_test, TunnelOnlyPortsToHttpStayInTheTunnel) {
  set_vpn(true);
  state.kill_switch = false;  // routing does not depend on it
  for (uint16_t port : {7230, 7231, 7259, 7260}) {
    tables.addTcp(ip(tunnel_v4), port, ip(web), 80, kOurs);
    tables.addUdp(ip(tunnel_v4), port, kOurs);
  }
  tables.addTcp(ip(tunnel_v4), 50010, ip(web), 443, kForeign);
  bytes vlan = ether_header(0x8100);
  add(vlan, {0, 5, 0x08, 0x00});
  const bytes inner = v4_frame(proto_tcp, tunnel_v4, 7230, web, 80);
  append(vlan, bytes(inner.begin() + 14, inner.end()));
  const verdict_case cases[] = {
      {"TCP 7231 to 80", v4_frame(proto_tcp, tunnel_v4, 7231, web, 80), packet_action::pass},
      {"TCP 7259 to 80", v4_frame(proto_tcp, tunnel_v4, 7259, web, 80), packet_action::pass},
      {"TCP 7230 to 80", v4_frame(proto_tcp, tunnel_v4, 7230, web, 80), packet_action::route},
      {"TCP 7260 to 80", v4_frame(proto_tcp, tunnel_v4, 7260, web, 80), packet_action::route},
      {"UDP 7231 to 80", v4_frame(proto_udp, tunnel_v4, 7231, web, 80), packet_action::route},
      {"UDP 7259 to 80", v4_frame(proto_udp, tunnel_v4, 7259, web, 80), packet_action::route},
      {"foreign TCP", v4_frame(proto_tcp, tunnel_v4, 50010, web, 443), packet_action::pass},
      {"ICMP", v4_raw(proto_icmp), packet_action::pass},
      {"VLAN-tagged", vlan, packet_action::pass},
  };
  for (const verdict_case& c : cases) {
    bytes frame = c.frame;
    EXPECT_EQ(run(0, frame), c.verdict) << c.name;
    EXPECT_EQ(frame != c.frame, c.verdict == packet_action::route) << c.name;
  }
  bytes vlan_in = vlan;
  EXPECT_EQ(run(2, vlan_in), packet_action::pass);
}

TEST_F(classifier_test, RoutedConnectionsAndTheirRepliesAgeOut) {
  set_vpn(true);
  tables.addTcp(ip(tunnel_v4), 50000, ip(web), 443, kOurs);
  tables.addTcp(ip(tunnel_v6), 50000, ip(uplink_v6), 443, kOurs);  // any remote will do

  bytes out = v4_frame(proto_tcp, tunnel_v4, 50000, web, 443, 1400);
  ASSERT_EQ(run(0, out), packet_action::route);
  EXPECT_EQ(at<6>(out, 0), uplink_gateway_mac);
  EXPECT_EQ(at<6>(out, 6), uplink_mac);
  EXPECT_EQ(at<4>(out, 26), uplink_v4);
  EXPECT_EQ(at<4>(out, 30), web);
  expect_v4_checksums(out);

  const bytes reply = v4_frame(proto_tcp, web, 443, uplink_v4, 50000, 600);
  bytes in = reply;
  ASSERT_EQ(run(2, in), packet_action::route);
  EXPECT_EQ(at<6>(in, 0), tunnel_mac);
  EXPECT_EQ(at<6>(in, 6), tunnel_gateway_mac);
  EXPECT_EQ(at<4>(in, 26), web);
  EXPECT_EQ(at<4>(in, 30), tunnel_v4);
  expect_v4_checksums(in);

  // The key holds no protocol: a UDP reply with the same addresses and ports is routed too.
  bytes udp_reply = v4_frame(proto_udp, web, 443, uplink_v4, 50000);
  EXPECT_EQ(run(2, udp_reply), packet_action::route);
  expect_v4_checksums(udp_reply);
  // Another port is not.
  bytes stranger = v4_frame(proto_tcp, web, 443, uplink_v4, 50001);
  EXPECT_EQ(run(2, stranger), packet_action::pass);

  // IPv6 the same way.
  bytes out6 = v6_frame(proto_tcp, tunnel_v6, 50000, uplink_v6, 443, 1000);
  ASSERT_EQ(run(0, out6), packet_action::route);
  EXPECT_EQ(at<6>(out6, 6), uplink_mac);
  EXPECT_EQ(at<16>(out6, 22), uplink_v6);
  expect_v6_checksum(out6);
  bytes in6 = v6_frame(proto_tcp, uplink_v6, 443, uplink_v6, 50000);
  ASSERT_EQ(run(2, in6), packet_action::route);
  EXPECT_EQ(at<16>(in6, 38), tunnel_v6);
  EXPECT_EQ(at<6>(in6, 0), tunnel_mac);
  expect_v6_checksum(in6);

  // Replies do not extend an entry's life; at exactly 150 s it stays, past it a sweep removes it.
  sweep_after(seconds(150));
  in = reply;
  EXPECT_EQ(run(2, in), packet_action::route);
  sweep_after(seconds(10));
  in = reply;
  EXPECT_EQ(run(2, in), packet_action::pass);
  EXPECT_EQ(in, reply);
  in6 = v6_frame(proto_tcp, uplink_v6, 443, uplink_v6, 50000);
  EXPECT_EQ(run(2, in6), packet_action::pass);

  // A routed outgoing packet renews the entry.
  out = v4_frame(proto_tcp, tunnel_v4, 50000, web, 443);
  ASSERT_EQ(run(0, out), packet_action::route);
  sweep_after(seconds(140));
  in = reply;
  EXPECT_EQ(run(2, in), packet_action::route);
}

TEST_F(classifier_test, FragmentedUdpOfOursIsRoutedWhole) {
  set_vpn(true);
  tables.addUdp(ip(tunnel_v4), 50020, kOurs);
  // A 64-byte UDP datagram in three fragments of 24, 24 and 16 bytes.
  bytes datagram = udp_datagram(50020, 4500, payload_of(56));
  set16(datagram, 6, reference_transport_checksum(pseudo_v4(tunnel_v4, web, proto_udp, 64),
                                                  datagram, proto_udp));
  auto fragment = [&](size_t from, size_t n, bool more) {
    v4_header h;
    h.src = tunnel_v4;
    h.dst = web;
    h.protocol = proto_udp;
    h.identification = 0x4242;
    h.flags_offset = static_cast<uint16_t>((more ? ipv4::more_fragments : 0) | from / 8);
    return ipv4_frame(h, bytes(datagram.begin() + static_cast<ptrdiff_t>(from),
                               datagram.begin() + static_cast<ptrdiff_t>(from + n)));
  };
  bytes first = fragment(0, 24, true), middle = fragment(24, 24, true),
        last = fragment(48, 16, false);
  const bytes middle_before = middle;
  ASSERT_EQ(run(0, first), packet_action::route);
  // The first fragment's UDP checksum is adjusted, not dropped: the datagram still verifies.
  EXPECT_NE(get16(first, 34 + 6), 0);
  EXPECT_EQ(at<4>(first, 26), uplink_v4);
  ASSERT_EQ(run(0, middle), packet_action::route);
  ASSERT_EQ(run(0, last), packet_action::route);
  for (const bytes* f : {&first, &middle, &last}) {
    EXPECT_EQ(at<4>(*f, 26), uplink_v4);
    EXPECT_EQ(reference_sum(bytes(f->begin() + 14, f->begin() + 34)), 0xffff);
  }
  EXPECT_TRUE(std::equal(middle.begin() + 34, middle.end(), middle_before.begin() + 34));

  // The later fragments were judged with the first's ports: the route entry is that socket's.
  {
    std::lock_guard lock(tracker->route_table_v4.mutex);
    uint32_t src, dst;
    std::memcpy(&src, uplink_v4.data(), 4);
    std::memcpy(&dst, web.data(), 4);
    EXPECT_EQ(tracker->route_table_v4.entries.size(), 1u);
    EXPECT_TRUE(tracker->route_table_v4.entries.contains({src, 50020, dst, 4500}));
  }
  {
    std::lock_guard lock(tracker->fragment_table.mutex);
    EXPECT_EQ(tracker->fragment_table.entries.size(), 1u);
  }
  sweep_after(seconds(10));
  {
    std::lock_guard lock(tracker->fragment_table.mutex);
    EXPECT_TRUE(tracker->fragment_table.entries.empty());
  }

  // A later fragment whose first was never seen gets ports 0 and 0: nobody owns those.
  bytes orphan = fragment(24, 24, true);
  set16(orphan, 14 + 4, 0x4343);
  set16(orphan, 14 + 10, 0);
  set16(orphan, 14 + 10, static_cast<uint16_t>(~reference_sum(bytes(orphan.begin() + 14,
                                                                     orphan.begin() + 34))));
  const packet_info info = parse_packet(orphan, tracker.get());
  EXPECT_TRUE(info.has_ports);
  EXPECT_EQ(info.src_port, 0);
  EXPECT_EQ(info.dst_port, 0);
  const bytes orphan_before = orphan;
  EXPECT_EQ(run(0, orphan), packet_action::pass);
  EXPECT_EQ(orphan, orphan_before);
}

// An IPv6 datagram of 64 + 56 bytes in a first and a last fragment, identification cafef00d.
std::pair<bytes, bytes> v6_fragments(const ipv6_address& src, uint16_t sport,
                                     const ipv6_address& dst) {
  bytes datagram = udp_datagram(sport, 4500, payload_of(112));
  set16(datagram, 6,
        reference_transport_checksum(pseudo_v6(src, dst, proto_udp, datagram.size()), datagram,
                                     proto_udp));
  bytes first = fragment_header(proto_udp, 0, true);
  append(first, bytes(datagram.begin(), datagram.begin() + 64));
  bytes last = fragment_header(proto_udp, 8, false);
  append(last, bytes(datagram.begin() + 64, datagram.end()));
  return {ipv6_frame(src, dst, proto_fragment, first), ipv6_frame(src, dst, proto_fragment, last)};
}

// Every fragment of one of our datagrams takes the path its first fragment took: a datagram
// split between the tunnel and the uplink could never be reassembled.
TEST_F(classifier_test, FragmentedIpv6OfOursTakesOnePath) {
  tables.addUdp(ip(tunnel_v6), 50030, kOurs);
  tables.addUdp(ip(uplink_v6), 50031, kOurs);

  set_vpn(true);
  auto [first, last] = v6_fragments(tunnel_v6, 50030, uplink_v6);
  EXPECT_EQ(run(0, first), packet_action::route);
  EXPECT_EQ(run(0, last), packet_action::route);
  EXPECT_EQ(at<16>(last, 22), uplink_v6);

  set_vpn(false);  // the kill switch alone
  auto [first_out, last_out] = v6_fragments(uplink_v6, 50031, tunnel_v6);
  EXPECT_EQ(run(1, first_out), packet_action::pass);
  EXPECT_EQ(run(1, last_out), packet_action::pass);
  // Another datagram's later fragment, whose first was not seen, belongs to nobody.
  bytes unseen_last = v6_fragments(uplink_v6, 50031, tunnel_v6).second;
  set16(unseen_last, 14 + 40 + 6, 0x1234);  // the identification's low half
  EXPECT_EQ(run(1, unseen_last), packet_action::drop);
}

// A first fragment's ports are kept for 40 s: at exactly 40 s a sweep keeps them, past 40 s it
// removes them. Both families.
TEST_F(classifier_test, FragmentPortsAgeOutAfterFortySeconds) {
  auto first_v4 = [](uint16_t id) {
    v4_header h;
    h.protocol = proto_udp;
    h.identification = id;
    h.flags_offset = ipv4::more_fragments;
    return ipv4_frame(h, udp_datagram(50040, 4500, payload_of(16)));
  };
  auto later_v4 = [](uint16_t id) {
    v4_header h;
    h.protocol = proto_udp;
    h.identification = id;
    h.flags_offset = ipv4::more_fragments | 3;  // not the last: looking it up changes nothing
    return ipv4_frame(h, payload_of(16));
  };
  auto first_v6 = [](uint16_t id) {
    bytes f = fragment_header(proto_udp, 0, true);
    set16(f, 6, id);
    append(f, udp_datagram(50040, 4500, payload_of(16)));
    return ipv6_frame(uplink_v6, tunnel_v6, proto_fragment, f);
  };
  auto later_v6 = [](uint16_t id) {
    bytes f = fragment_header(proto_udp, 3, true);
    set16(f, 6, id);
    append(f, payload_of(16));
    return ipv6_frame(uplink_v6, tunnel_v6, proto_fragment, f);
  };
  auto ports_kept = [&](bytes frame) {
    const packet_info info = parse_packet(frame, tracker.get());
    return info.src_port == 50040 && info.dst_port == 4500;
  };
  // Datagram 1 starts with the tracker, datagram 2 a nanosecond before its first sweep at 10 s.
  bytes frame = first_v4(1);
  parse_packet(frame, tracker.get());
  frame = first_v6(1);
  parse_packet(frame, tracker.get());
  clock.advance(seconds(10) - std::chrono::nanoseconds(1));
  frame = first_v4(2);
  parse_packet(frame, tracker.get());
  frame = first_v6(2);
  parse_packet(frame, tracker.get());
  sweep_after(std::chrono::nanoseconds(1));
  sweep_after(seconds(30));  // datagram 1 is exactly 40 s old
  EXPECT_TRUE(ports_kept(later_v4(1)));
  EXPECT_TRUE(ports_kept(later_v6(1)));
  sweep_after(seconds(10));  // datagram 2 is 40 s and 1 ns old
  EXPECT_FALSE(ports_kept(later_v4(2)));
  EXPECT_FALSE(ports_kept(later_v6(2)));
}

// The packet threads against everything that changes under them: other packet threads, the
// expiry thread sweeping on the simulated clock, owner-table refreshes for connections that
// appear meanwhile, and a thread that replaces the interfaces, the apps path and the tracker the
// way the controller does. Every verdict must be one that some published state allows, and a
// frame must either leave untouched or routed with the right addresses and checksums.

enum verdict_bit : unsigned { kPassed = 1, kRouted = 2, kDropped = 4 };

unsigned bit_of(packet_action verdict) {
  switch (verdict) {
    case packet_action::pass: return kPassed;
    case packet_action::route: return kRouted;
    case packet_action::drop: return kDropped;
    default: return 0;
  }
}

// One frame a packet thread sends again and again.
struct flow {
  std::string name;
  int callback;  // as classifier_test::run
  bytes frame;
  unsigned allowed;  // verdicts some published state allows
  unsigned stable;   // verdicts the states that last a while must each have given once
  // A routed frame: its MACs and addresses afterwards, and whether it holds a whole datagram
  // whose transport checksum must verify.
  mac_address src_mac{}, dst_mac{};
  bytes src{}, dst{};
  bool whole = true;
};

bytes addr(const ipv4_address& a) { return bytes(a.begin(), a.end()); }
bytes addr(const ipv6_address& a) { return bytes(a.begin(), a.end()); }

// Empty when `after` is what `verdict` allows for the flow; otherwise what is wrong.
std::string judge(const flow& f, packet_action verdict, const bytes& after) {
  if ((f.allowed & bit_of(verdict)) == 0) {
    return f.name + ": verdict " + std::to_string(static_cast<int>(verdict));
  }
  if (verdict != packet_action::route) return after == f.frame ? "" : f.name + ": changed in place";
  if (after.size() != f.frame.size()) return f.name + ": routed with another length";
  if (at<6>(after, 0) != f.dst_mac || at<6>(after, 6) != f.src_mac) {
    return f.name + ": routed with the wrong MACs";
  }
  const bool v4 = after[12] == 0x08;
  const size_t header = v4 ? size_t{after[14] & 0x0fu} * 4 : 40;
  const size_t src_at = v4 ? 26 : 22;
  const size_t size = v4 ? 4 : 16;
  if (!std::equal(f.src.begin(), f.src.end(), after.begin() + static_cast<ptrdiff_t>(src_at)) ||
      !std::equal(f.dst.begin(), f.dst.end(),
                  after.begin() + static_cast<ptrdiff_t>(src_at + size))) {
    return f.name + ": routed with the wrong addresses";
  }
  if (v4 && reference_sum(bytes(after.begin() + 14, after.begin() + 14 + header)) != 0xffff) {
    return f.name + ": IPv4 header checksum";
  }
  if (!f.whole) return "";
  const bytes seg(after.begin() + 14 + static_cast<ptrdiff_t>(header), after.end());
  const uint8_t protocol = v4 ? after[23] : after[20];
  const bytes pseudo = v4 ? pseudo_v4(at<4>(after, 26), at<4>(after, 30), protocol, seg.size())
                          : pseudo_v6(at<16>(after, 22), at<16>(after, 38), protocol, seg.size());
  return transport_verifies(pseudo, seg) ? "" : f.name + ": transport checksum";
}

// The first and the last fragment of a 64-byte UDP datagram.
std::pair<bytes, bytes> udp_fragments(const ipv4_address& src, uint16_t sport,
                                      const ipv4_address& dst, uint16_t dport, uint16_t id) {
  bytes datagram = udp_datagram(sport, dport, payload_of(56));
  set16(datagram, 6, reference_transport_checksum(pseudo_v4(src, dst, proto_udp, 64), datagram,
                                                  proto_udp));
  v4_header h;
  h.src = src;
  h.dst = dst;
  h.protocol = proto_udp;
  h.identification = id;
  h.flags_offset = ipv4::more_fragments;
  bytes first = ipv4_frame(h, bytes(datagram.begin(), datagram.begin() + 24));
  h.flags_offset = 24 / 8;
  return {first, ipv4_frame(h, bytes(datagram.begin() + 24, datagram.end()))};
}

class packet_concurrency : public classifier_test {
 protected:
  static constexpr int kThreads = 3;
  static constexpr int kChurnRounds = 16;
  static constexpr int kMinRounds = 40;         // per packet thread
  static constexpr int kNewConnections = 60;    // per packet thread; later rounds reuse them
  static constexpr uint16_t kRoutedPort = 50002;  // + thread
  static constexpr uint16_t kFragmentPort = 50010;  // + thread
  static constexpr uint16_t kNewPort = 41000;     // + 1000 * thread + round

  packet_concurrency() {
    tables.addTcp(ip(uplink_v4), 50000, ip(web), 443, kOurs);
    tables.addTcp(ip(uplink_v4), 50001, ip(web), 443, kForeign);
    tables.addTcp(ip(uplink_v6), 50000, ip(v6_remote), 443, kOurs);
    tables.addTcp(ip(tunnel_v4), 50001, ip(web), 443, kForeign);
    for (uint16_t t = 0; t < kThreads; ++t) {
      tables.addTcp(ip(tunnel_v4), kRoutedPort + t, ip(web), 443, kOurs);
      tables.addTcp(ip(tunnel_v6), kRoutedPort + t, ip(v6_remote), 443, kOurs);
      tables.addUdp(ip(tunnel_v4), kFragmentPort + t, kOurs);
    }
  }
  ~packet_concurrency() override {
    if (auto current = state.tracker.exchange(nullptr)) current->stop();
  }

  std::vector<flow> flows_of(uint16_t t) {
    const uint16_t routed = kRoutedPort + t;
    auto [first, last] = udp_fragments(tunnel_v4, kFragmentPort + t, web, 4500,
                                       static_cast<uint16_t>(0x5000 + t));
    const unsigned both = kPassed | kRouted;
    return {
        {"our TCP out of the uplink", 1, v4_frame(proto_tcp, uplink_v4, 50000, web, 443),
         kPassed, kPassed},
        {"foreign TCP out of the uplink", 1, v4_frame(proto_tcp, uplink_v4, 50001, web, 443),
         kDropped, kDropped},
        {"our TCP over IPv6 out of the uplink", 1,
         v6_frame(proto_tcp, uplink_v6, 50000, v6_remote, 443), kPassed, kPassed},
        {"foreign TCP into the tunnel", 0, v4_frame(proto_tcp, tunnel_v4, 50001, web, 443),
         kPassed | kDropped, kPassed | kDropped},
        {"our TCP into the tunnel", 0, v4_frame(proto_tcp, tunnel_v4, routed, web, 443, 400),
         both, both, uplink_mac, uplink_gateway_mac, addr(uplink_v4), addr(web)},
        {"its reply", 2, v4_frame(proto_tcp, web, 443, uplink_v4, routed, 300), both, both,
         tunnel_gateway_mac, tunnel_mac, addr(web), addr(tunnel_v4)},
        {"our TCP over IPv6 into the tunnel", 0,
         v6_frame(proto_tcp, tunnel_v6, routed, v6_remote, 443, 400), both, both, uplink_mac,
         uplink_gateway_mac, addr(uplink_v6), addr(v6_remote)},
        {"its IPv6 reply", 2, v6_frame(proto_tcp, v6_remote, 443, uplink_v6, routed, 300), both,
         both, tunnel_gateway_mac, tunnel_mac, addr(v6_remote), addr(tunnel_v6)},
        {"first fragment of our UDP", 0, first, both, both, uplink_mac, uplink_gateway_mac,
         addr(uplink_v4), addr(web), false},
        // Judged without its ports when the tracker changed since the first: nobody's then.
        {"its last fragment", 0, last, both | kDropped, both, uplink_mac, uplink_gateway_mac,
         addr(uplink_v4), addr(web), false},
    };
  }

  // A connection of ours that the owner tables learn of only now: its lookup misses and
  // refreshes the table under the exclusive lock while the other threads read it.
  flow new_connection(uint16_t t, int round) {
    const uint16_t port = static_cast<uint16_t>(kNewPort + 1000 * t + round % kNewConnections);
    const bool v6 = round % 2 != 0;
    if (round < kNewConnections) {
      if (v6) tables.addTcp(ip(uplink_v6), port, ip(v6_remote), 443, kOurs);
      else tables.addTcp(ip(uplink_v4), port, ip(web), 443, kOurs);
    }
    return {"a new connection of ours", 1,
            v6 ? v6_frame(proto_tcp, uplink_v6, port, v6_remote, 443)
               : v4_frame(proto_tcp, uplink_v4, port, web, 443),
            kPassed, kPassed};
  }

  struct outcome {
    std::vector<std::string> problems;  // the first few
    std::map<std::string, unsigned> seen;  // verdict bits per flow
  };

  void send(const flow& f, outcome& out) {
    bytes frame = f.frame;
    const packet_action verdict = run(f.callback, frame);
    out.seen[f.name] |= bit_of(verdict);
    std::string problem = judge(f, verdict, frame);
    if (!problem.empty() && out.problems.size() < 5) out.problems.push_back(std::move(problem));
  }

  std::atomic<int> rounds{0};
  std::atomic<bool> churn_done{false};
};

TEST_F(packet_concurrency, CallbacksRaceWithSweepsRefreshesAndReplacedState) {
  std::vector<outcome> outcomes(kThreads);
  std::vector<std::jthread> packet_threads;
  for (uint16_t t = 0; t < kThreads; ++t) {
    packet_threads.emplace_back([this, t, &out = outcomes[t]] {
      const std::vector<flow> flows = flows_of(t);
      for (int round = 0; round < kMinRounds || !churn_done; ++round) {
        for (const flow& f : flows) send(f, out);
        send(new_connection(t, round), out);
        rounds.fetch_add(1);
      }
    });
  }

  // Lets every state be seen by at least one whole round of some packet thread: a round that
  // ends now may have begun before the last change, at most one such per thread.
  auto await_a_whole_round = [&] {
    const int seen = rounds.load();
    while (rounds.load() < seen + kThreads + 1) std::this_thread::yield();
  };
  // The controller's part: the VPN comes and goes, the apps path is set again, and the tracker is
  // replaced (the old one stopped at once, freed by the last thread holding it) or removed. A
  // tracker lives through two rounds of 80 s, long enough for its routes to age out.
  std::jthread churn([&] {
    const auto path = std::make_shared<const std::u16string>(u"c:\\program files\\hushlink");
    const auto path_with_separator =
        std::make_shared<const std::u16string>(u"c:\\program files\\hushlink\\");
    for (int r = 0; r < kChurnRounds; ++r) {
      set_vpn(r % 2 == 0);
      state.our_apps_path.exchange(r % 3 == 0 ? path : path_with_separator);
      if (r % 4 == 0 || r % 4 == 3) {
        if (auto old = state.tracker.exchange(std::make_shared<connection_tracker>(clock))) {
          old->stop();
        }
      } else if (r % 4 == 2) {
        if (auto old = state.tracker.exchange(nullptr)) old->stop();
      }
      await_a_whole_round();
      // Ages the tables while the packet threads use them.
      const auto current = state.tracker.load();
      const uint64_t sweeps = current ? current->sweeps() : 0;
      clock.advance(seconds(80));
      if (current) current->await_sweeps(sweeps + 1);
    }
    churn_done = true;
  });
  churn.join();
  for (std::jthread& t : packet_threads) t.join();

  std::map<std::string, unsigned> seen;
  for (const outcome& out : outcomes) {
    for (const std::string& problem : out.problems) ADD_FAILURE() << problem;
    for (const auto& [name, bits] : out.seen) seen[name] |= bits;
  }
  std::vector<flow> flows = flows_of(0);
  flows.push_back(new_connection(0, kNewConnections));
  for (const flow& f : flows) {
    EXPECT_EQ(seen[f.name] & f.stable, f.stable) << f.name;
  }

  // Whatever the race left behind, with a VPN up and a fresh tracker each routed flow is routed
  // again: connections out, their replies back, both fragments of the datagram.
  set_vpn(true);
  if (auto old = state.tracker.exchange(std::make_shared<connection_tracker>(clock))) old->stop();
  for (const flow& f : flows_of(1)) {
    if (f.stable != (kPassed | kRouted)) continue;
    bytes frame = f.frame;
    EXPECT_EQ(run(f.callback, frame), packet_action::route) << f.name;
    EXPECT_EQ(judge(f, packet_action::route, frame), "");
  }
}

}  // namespace
}  // namespace hl::wardhook
