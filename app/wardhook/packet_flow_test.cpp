// Frames through the driver's table and the packet filter's slots, and the controller racing
// with route changes, kill-switch changes and stop while frames flow.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/wardhook/packet/test_frames.h"
#include "app/wardhook/sim_fixture.h"

namespace hl::wardhook {
namespace {

// Builds a 42-byte frame: 14 of Ethernet, 20 of IPv4 and 8 of transport header. Only the fields
// set here are filled; lengths, checksums and MAC addresses stay zero. The address strings must
// parse, since the results are dereferenced unchecked.
std::vector<uint8_t> ipv4_frame(uint8_t protocol, const char* source, const char* destination) {
  std::vector<uint8_t> frame(14 + 20 + 8);
  frame[12] = 0x08;
  frame[13] = 0x00;
  // Version 4 with a header of 5 words, so 20 bytes: the transport header starts at 14 + 20 = 34,
  // where the ports go.
  frame[14] = 0x45;
  frame[23] = protocol;
  const IpAddress src = *IpAddress::parseV4(source), dst = *IpAddress::parseV4(destination);
  // The source address lies 12 bytes into the IPv4 header (14 + 12 = 26), and the destination
  // follows at 30.
  std::copy(src.bytes(), src.bytes() + 4, frame.begin() + 26);
  std::copy(dst.bytes(), dst.bytes() + 4, frame.begin() + 30);
  frame[34] = 0xC0;  // source port 49152
  frame[37] = 53;    // destination port 53
  return frame;
}

// Test callbacks: TCP is routed to the other slot, UDP dropped, the rest passed.
packet_action by_protocol(uint64_t, IntermediateBuffer& packet) {
  // Byte 23 is the IPv4 protocol field of an untagged frame (14 + 9). The EtherType is not
  // checked, so these callbacks suit only frames like those of ipv4_frame.
  if (packet.buffer[23] == 6) return packet_action::route;
  if (packet.buffer[23] == 17) return packet_action::drop;
  return packet_action::pass;
}

// The second callback is left null; the test that uses this table injects tunnel frames in the
// outgoing direction only.
const slot_callbacks kByProtocol = {by_protocol, nullptr, by_protocol, by_protocol};

// Turns events into text such as "uplink network; ", in order, with the trailing separator
// included. No events give an empty string, which is how a frame dropped by a slot callback shows
// up; a drop by the driver's table does leave an event and reads "uplink dropped; ".
std::string where(const std::vector<SimFrameEvent>& events, uint64_t tunnel, uint64_t uplink) {
  std::string out;
  for (const SimFrameEvent& e : events) {
    out += e.adapter == tunnel ? "tunnel " : e.adapter == uplink ? "uplink " : "other ";
    out += e.end == SimFrameEnd::kNetwork ? "network" : e.end == SimFrameEnd::kStack ? "stack"
                                                                                      : "dropped";
    out += "; ";
  }
  return out;
}

TEST_F(sim_test, FramesFollowTheRulesAndTheSlotVerdicts) {
  const uint64_t tunnel = ndis.handleOf(add_vpn().luid);
  const uint64_t uplink = ethernet_handle();
  wardhook(kByProtocol).set_kill_switch(true);
  wardhook().start();

  struct Case {
    const char* name;
    uint64_t adapter;
    bool outgoing;
    std::vector<uint8_t> frame;
    const char* end;
  } cases[] = {
      {"uplink ICMP out: rule 15", uplink, true, ipv4_frame(1, "192.168.1.10", "8.8.8.8"),
       "uplink network; "},
      {"uplink GRE out: rule 19", uplink, true, ipv4_frame(47, "192.168.1.10", "8.8.8.8"),
       "uplink dropped; "},
      {"uplink to the LAN: rule 8", uplink, true, ipv4_frame(17, "192.168.1.10", "192.168.1.5"),
       "uplink network; "},
      {"uplink UDP out: slot 1 drops it", uplink, true, ipv4_frame(17, "192.168.1.10", "8.8.8.8"),
       ""},
      {"uplink TCP out: slot 1 routes it to the tunnel", uplink, true,
       ipv4_frame(6, "192.168.1.10", "8.8.8.8"), "tunnel network; "},
      {"uplink TCP in from outside: routed to the tunnel's stack", uplink, false,
       ipv4_frame(6, "8.8.8.8", "192.168.1.10"), "tunnel stack; "},
      {"uplink TCP in from the LAN: rule 24", uplink, false,
       ipv4_frame(6, "192.168.1.5", "192.168.1.10"), "uplink stack; "},
      {"tunnel TCP out: slot 0 routes it to the uplink", tunnel, true,
       ipv4_frame(6, "10.8.0.2", "8.8.8.8"), "uplink network; "},
      {"tunnel ICMP out: final rule", tunnel, true, ipv4_frame(1, "10.8.0.2", "8.8.8.8"),
       "tunnel network; "},
  };
  for (Case& c : cases) {
    // One frame at a time: the wait lets the callbacks finish before the events are taken. Without
    // it, the outcome of a frame that goes through user mode could be missed here and turn up in
    // the next case.
    ndis.injectFrame(c.adapter, c.outgoing, c.frame);
    ndis.awaitUserModeIdle();
    EXPECT_EQ(where(ndis.takeFrameEvents(), tunnel, uplink), c.end) << c.name;
  }
}

// Callbacks that read what the controller publishes, as the packet callbacks do.
packet_action reads_shared_state(shared_state& state) {
  // Each load returns an owning reference, so the objects stay alive for the whole callback even
  // if the controller publishes replacements meanwhile. The three loads are separate and may come
  // from different publications.
  const auto interfaces = state.interfaces.load();
  const auto path = state.our_apps_path.load();
  // The tracker is null while nothing filters, so a callback that overlaps a stop must be ready to
  // find none.
  if (auto tracker = state.tracker.load()) {
    std::lock_guard lock(tracker->route_table_v4.mutex);
    // The entry depends on both other objects, so both are really read during the race: the path
    // length is part of the key (7 for the shorter path set below, 13 for the longer), and the
    // handle's lowest bit adds 0 or 1 to the time.
    tracker->route_table_v4.entries[{1, 2, 3, static_cast<uint16_t>(path->size())}] =
        tracker->now_ns() + static_cast<int64_t>((*interfaces)[1].adapter_handle & 1);
  }
  return state.kill_switch ? packet_action::drop : packet_action::pass;
}

TEST_F(sim_test, PassesRaceWithChangesAndStopWhileFramesFlow) {
  shared_state* state = nullptr;
  auto callback = [&state](uint64_t, IntermediateBuffer&) { return reads_shared_state(*state); };
  addon& a = wardhook({callback, callback, callback, callback});
  state = &a.state();
  const SimAdapter vpn = add_vpn();
  a.start();

  std::atomic<bool> done = false;
  std::jthread routes([&] {
    for (int i = 0; !done; ++i) {
      const IpPrefix prefix{*IpAddress::parseV4("0.0.0.0"), 0};
      if (i % 2 == 0) network.removeRoute(vpn.luid, prefix);
      else network.addRoute({vpn.luid, 0, prefix, IpAddress(), 0});
    }
  });
  std::jthread frames([&] {
    while (!done) {
      ndis.injectFrame(ethernet_handle(), true, ipv4_frame(6, "192.168.1.10", "8.8.8.8"));
      ndis.injectFrame(ndis.handleOf(vpn.luid), true, ipv4_frame(17, "10.8.0.2", "8.8.8.8"));
      std::this_thread::yield();
    }
  });
  std::jthread time([&] {
    while (!done) {
      clock.advance(std::chrono::milliseconds(100));
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 200; ++i) {
    a.set_kill_switch(i % 2 == 0);
    a.set_our_apps_path(i % 3 == 0 ? u"C:\\Apps" : u"D:\\Other\\Apps");
    if (i % 50 == 49) a.start();
    if (i % 70 == 69) a.stop();
  }
  done = true;
  routes.join();
  frames.join();
  time.join();

  // Whatever the race left behind, one more change is never lost: its pass sees the final state.
  a.start();
  a.set_kill_switch(false);
  a.set_kill_switch(true);
  network.addRoute({vpn.luid, 0, {IpAddress(), 0}, IpAddress(), 0});
  run_worker();
  EXPECT_EQ(ndis.adapterMode(ethernet_handle()), kModeSentTunnel | kModeRecvTunnel);
  EXPECT_EQ(rule_texts().size(), 36u);
}

// Whole TCP frames with right checksums, from the shared frame builder.
test::bytes tcp_v4(const char* src, uint16_t sport, const char* dst, uint16_t dport) {
  test::v4_header h;
  const IpAddress s = *IpAddress::parseV4(src), d = *IpAddress::parseV4(dst);
  std::copy_n(s.bytes(), 4, h.src.begin());
  std::copy_n(d.bytes(), 4, h.dst.begin());
  // The header keeps its default protocol, TCP; the UDP and ICMP builders below have to set
  // theirs.
  return test::ipv4_transport_frame(h, test::tcp_segment(sport, dport, test::payload_of(200)));
}

test::bytes tcp_v6(const char* src, uint16_t sport, const char* dst, uint16_t dport) {
  ipv6_address s, d;
  std::copy_n(IpAddress::parseV6(src, false)->bytes(), 16, s.begin());
  std::copy_n(IpAddress::parseV6(dst, false)->bytes(), 16, d.begin());
  test::bytes seg = test::tcp_segment(sport, dport, test::payload_of(300));
  // The checksum field is 16 bytes into a TCP header. The sum also covers a pseudo-header with
  // both addresses, the protocol and the segment length, so it is computed once the segment is
  // complete.
  test::set16(seg, 16, test::reference_transport_checksum(test::pseudo_v6(s, d, 6, seg.size()),
                                                          seg, 6));
  return test::ipv6_frame(s, d, 6, seg);
}

// The frame's addresses, MACs and whether its checksums verify, as one line.
std::string describe(const std::vector<uint8_t>& f) {
  // A frame carries the destination MAC first (bytes 0 to 5) and then the source (6 to 11); the
  // text puts the source first, matching the order of the IP addresses.
  std::string out = format_hw_address(std::span<const uint8_t, 6>(f.data() + 6, 6)) + " > " +
                    format_hw_address(std::span<const uint8_t, 6>(f.data(), 6)) + " ";
  // Looks at the first EtherType byte only: 0x08 is read as IPv4 and everything else as IPv6. Pass
  // it untagged IP frames.
  if (f[12] == 0x08) {
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20, so the segment starts at byte
    // 34.
    const size_t header = size_t{f[14] & 0x0fu} * 4;
    ipv4_address s, d;
    std::copy_n(f.begin() + 26, 4, s.begin());
    std::copy_n(f.begin() + 30, 4, d.begin());
    const test::bytes seg(f.begin() + 14 + static_cast<ptrdiff_t>(header), f.end());
    // Summing the header with its checksum field included gives 0xffff when the checksum is right,
    // so nothing has to be zeroed first.
    const bool ok = test::reference_sum(test::bytes(f.begin() + 14, f.begin() + 34)) == 0xffff &&
                    test::transport_verifies(test::pseudo_v4(s, d, f[23], seg.size()), seg);
    return out + IpAddress::v4(s).text() + " > " + IpAddress::v4(d).text() + (ok ? " ok" : " BAD");
  }
  ipv6_address s, d;
  std::copy_n(f.begin() + 22, 16, s.begin());
  std::copy_n(f.begin() + 38, 16, d.begin());
  // The IPv6 header has a fixed 40 bytes, so the segment starts at 14 + 40 = 54. The next-header
  // byte, at 20, is taken as the transport protocol, with no extension headers walked.
  const test::bytes seg(f.begin() + 54, f.end());
  const bool ok = test::transport_verifies(test::pseudo_v6(s, d, f[20], seg.size()), seg);
  return out + IpAddress::v6(s).text() + " > " + IpAddress::v6(d).text() + (ok ? " ok" : " BAD");
}

TEST_F(sim_test, OurConnectionIsRoutedPastTheTunnelAndItsRepliesBack) {
  const uint64_t tunnel = ndis.handleOf(add_vpn().luid);
  const uint64_t uplink = ethernet_handle();
  owner_tables.addProcess(7, u"hushlink.exe", u"C:\\Program Files\\HushLink\\hushlink.exe");
  // The owner is listed under the tunnel address, the one the application's socket uses. The
  // uplink address appears only in the rewritten frames.
  owner_tables.addTcp(*IpAddress::parseV4("10.8.0.2"), 50000, *IpAddress::parseV4("93.184.216.34"),
                      443, 7);
  owner_tables.addTcp(*IpAddress::parseV6("fd00::2", false), 50000,
                      *IpAddress::parseV6("2001:db8::1", false), 443, 7);
  addon& a = classifying_wardhook();
  a.set_our_apps_path(u"C:\\Program Files\\HushLink");
  a.set_kill_switch(true);
  a.start();
  // Has to follow start: the published interfaces are zeroed until a detection succeeds, and the
  // expected MACs below come from them.
  const internet_interfaces slots = *a.state().interfaces.load();
  // A frame handed to the tunnel's stack must look as if the tunnel's gateway had sent it to the
  // tunnel adapter.
  const std::string tunnel_macs = format_hw_address(slots[0].gateway_hw_address) + " > " +
                                  format_hw_address(slots[0].hw_address) + " ";

  auto send = [&](uint64_t adapter, bool outgoing, std::vector<uint8_t> frame) {
    ndis.injectFrame(adapter, outgoing, std::move(frame));
    ndis.awaitUserModeIdle();
    std::string out;
    for (const SimFrameEvent& e : ndis.takeFrameEvents()) {
      out += where({e}, tunnel, uplink) + describe(e.frame);
    }
    return out;
  };
  EXPECT_EQ(send(tunnel, true, tcp_v4("10.8.0.2", 50000, "93.184.216.34", 443)),
            "uplink network; 00155D010203 > 00155DFE0001 192.168.1.10 > 93.184.216.34 ok");
  EXPECT_EQ(send(uplink, false, tcp_v4("93.184.216.34", 443, "192.168.1.10", 50000)),
            "tunnel stack; " + tunnel_macs + "93.184.216.34 > 10.8.0.2 ok");
  EXPECT_EQ(send(tunnel, true, tcp_v6("fd00::2", 50000, "2001:db8::1", 443)),
            "uplink network; 00155D010203 > 00155DFE0001 2001:db8:1::10 > 2001:db8::1 ok");
  EXPECT_EQ(send(uplink, false, tcp_v6("2001:db8::1", 443, "2001:db8:1::10", 50000)),
            "tunnel stack; " + tunnel_macs + "2001:db8::1 > fd00::2 ok");
  // A foreign process's connection stays in the tunnel, unchanged.
  EXPECT_EQ(send(tunnel, true, tcp_v4("10.8.0.2", 50001, "93.184.216.34", 443)),
            "tunnel network; 020000000002 > 020000000001 10.8.0.2 > 93.184.216.34 ok");

  // Past 150 s without outgoing traffic, the sweep forgets the connection: the reply passes as is.
  const auto tracker = a.state().tracker.load();
  // Read before the clock moves. Read afterwards, the count might already include the sweep being
  // waited for, and the wait would be for a further one.
  const uint64_t sweeps = tracker->sweeps();
  clock.advance(std::chrono::seconds(151));
  tracker->await_sweeps(sweeps + 1);
  // The same reply that went to the tunnel earlier now stays on the uplink, with its addresses and
  // the frame builder's MACs untouched.
  EXPECT_EQ(send(uplink, false, tcp_v4("93.184.216.34", 443, "192.168.1.10", 50000)),
            "uplink stack; 020000000002 > 020000000001 93.184.216.34 > 192.168.1.10 ok");
}

test::bytes udp_v4(const char* src, uint16_t sport, const char* dst, uint16_t dport) {
  test::v4_header h;
  h.protocol = proto_udp;
  std::copy_n(IpAddress::parseV4(src)->bytes(), 4, h.src.begin());
  std::copy_n(IpAddress::parseV4(dst)->bytes(), 4, h.dst.begin());
  return test::ipv4_transport_frame(h, test::udp_datagram(sport, dport, test::payload_of(40)));
}

test::bytes udp_v6(const char* src, uint16_t sport, const char* dst, uint16_t dport) {
  ipv6_address s, d;
  std::copy_n(IpAddress::parseV6(src, false)->bytes(), 16, s.begin());
  std::copy_n(IpAddress::parseV6(dst, false)->bytes(), 16, d.begin());
  test::bytes seg = test::udp_datagram(sport, dport, test::payload_of(40));
  // UDP keeps its checksum 6 bytes into the header, where TCP has it at 16, and the pseudo-header
  // names protocol 17.
  test::set16(seg, 6,
              test::reference_transport_checksum(test::pseudo_v6(s, d, 17, seg.size()), seg, 17));
  return test::ipv6_frame(s, d, 17, seg);
}

test::bytes icmp_v4(const char* dst) {
  test::v4_header h;
  h.protocol = proto_icmp;
  h.src = {192, 168, 1, 10};
  std::copy_n(IpAddress::parseV4(dst)->bytes(), 4, h.dst.begin());
  // Filler bytes stand in for the ICMP message, as only the protocol and the addresses matter to
  // the cases below.
  return test::ipv4_frame(h, test::payload_of(16));
}

// The frame with tags of the given types (802.1Q 0x8100, 802.1ad 0x88a8 or 0x9100) in front of its
// EtherType, outermost first.
test::bytes tagged(test::bytes frame, std::initializer_list<uint16_t> types) {
  // Tags go right after the two 6-byte MAC addresses, pushing the original EtherType back.
  size_t at = 12;
  for (uint16_t type : types) {
    // Four bytes per tag: the type, then priority 0 and VLAN 5.
    frame.insert(frame.begin() + static_cast<ptrdiff_t>(at),
                 {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0x00, 0x05});
    // Stepping past the new tag keeps the given order: {0x88a8, 0x8100} on an IPv4 frame reads
    // 88a8 0005 8100 0005 0800. Without it the last type would end up outermost.
    at += 4;
  }
  return frame;
}

// With the kill switch on and no VPN: what the uplink lets out besides our own connections.
TEST_F(sim_test, KillSwitchLetsOutLinkLocalServicesAndJudgesTaggedFramesAsUntagged) {
  const uint64_t uplink = ethernet_handle();
  owner_tables.addProcess(7, u"hushlink.exe", u"C:\\Program Files\\HushLink\\hushlink.exe");
  owner_tables.addProcess(8, u"other.exe", u"C:\\Other\\other.exe");
  owner_tables.addTcp(*IpAddress::parseV4("192.168.1.10"), 50000,
                      *IpAddress::parseV4("93.184.216.34"), 443, 7);
  owner_tables.addTcp(*IpAddress::parseV4("192.168.1.10"), 50001,
                      *IpAddress::parseV4("93.184.216.34"), 443, 8);
  owner_tables.addUdp(*IpAddress::parseV4("0.0.0.0"), 5353, 8);
  addon& a = classifying_wardhook();
  a.set_our_apps_path(u"C:\\Program Files\\HushLink");
  a.set_kill_switch(true);
  a.start();

  test::bytes arp = test::ether_header(0x0806);
  test::append(arp, test::payload_of(28));
  const test::bytes foreign = tcp_v4("192.168.1.10", 50001, "93.184.216.34", 443);
  const test::bytes ours = tcp_v4("192.168.1.10", 50000, "93.184.216.34", 443);
  struct Case {
    const char* name;
    test::bytes frame;
    bool leaves;
  } cases[] = {
      {"DHCP discover", udp_v4("0.0.0.0", 68, "255.255.255.255", 67), true},
      {"DHCP renewal with its server", udp_v4("192.168.1.10", 68, "203.0.113.1", 67), true},
      {"DHCPv6 solicit", udp_v6("fe80::1", 546, "ff02::1:2", 547), true},
      {"DHCPv6 renew unicast to its server",
       udp_v6("2001:db8:1::10", 546, "2001:db8:ffff::1", 547), true},
      {"mDNS query", udp_v4("192.168.1.10", 5353, "224.0.0.251", 5353), true},
      {"LLMNR over IPv6", udp_v6("fe80::1", 5355, "ff02::1:3", 5355), true},
      // Nothing else changes.
      {"UDP 68 to another port", udp_v4("192.168.1.10", 68, "203.0.113.1", 53), false},
      {"UDP 546 to another port", udp_v6("2001:db8:1::10", 546, "2001:db8:ffff::1", 53), false},
      {"UDP to 547 from another port", udp_v6("2001:db8:1::10", 5000, "2001:db8:ffff::1", 547),
       false},
      {"mDNS port to the internet", udp_v4("192.168.1.10", 5353, "8.8.8.8", 5353), false},
      {"multicast beyond the link", udp_v4("192.168.1.10", 5353, "224.0.1.1", 5353), false},
      {"site multicast over IPv6", udp_v6("fe80::1", 5355, "ff05::1:3", 5355), false},
      {"foreign TCP", foreign, false},
      // Tags do not change the verdict.
      {"802.1Q foreign TCP", tagged(foreign, {0x8100}), false},
      {"QinQ foreign TCP", tagged(foreign, {0x88a8, 0x8100}), false},
      {"QinQ foreign TCP, older outer tag", tagged(foreign, {0x9100, 0x8100}), false},
      {"QinQ our TCP, older outer tag", tagged(ours, {0x9100, 0x8100}), true},
      {"802.1Q our TCP", tagged(ours, {0x8100}), true},
      {"802.1Q to the LAN", tagged(tcp_v4("192.168.1.10", 50001, "192.168.1.5", 443), {0x8100}),
       true},
      {"802.1Q ICMP", tagged(icmp_v4("8.8.8.8"), {0x8100}), true},
      {"802.1Q GRE",
       tagged(
           [] {
             test::bytes f = icmp_v4("8.8.8.8");
             f[14 + 9] = 47;
             return f;
           }(),
           {0x8100}),
       false},
      {"802.1Q DHCP discover", tagged(udp_v4("0.0.0.0", 68, "255.255.255.255", 67), {0x8100}),
       true},
      {"802.1Q ARP", tagged(arp, {0x8100}), true},
  };
  for (const Case& c : cases) {
    ndis.injectFrame(uplink, true, c.frame);
    ndis.awaitUserModeIdle();
    EXPECT_EQ(where(ndis.takeFrameEvents(), 0, uplink), c.leaves ? "uplink network; " : "")
        << c.name;
  }
}

TEST_F(sim_test, AppsPathIsStoredWithOnlyAsciiLettersLowered) {
  wardhook().set_our_apps_path(u"C:\\Program Files\\HushLink\\Éclair");
  // The É keeps its case while the ASCII letters around it are lowered. The log line checked next
  // shows the path as it was passed in.
  EXPECT_EQ(*wardhook().state().our_apps_path.load(), u"c:\\program files\\hushlink\\Éclair");
  EXPECT_EQ(logs.take(),
            std::vector<std::string>{"set our_apps_path C:\\Program Files\\HushLink\\Éclair"});
}

}  // namespace
}  // namespace hl::wardhook
