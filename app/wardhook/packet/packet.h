// Ethernet frames as the addon's packet callbacks see them: a parsed view (`packet_info`), the walk
// over IPv6 extension headers, and the in-place rewrites that move a connection between adapters.
// Everything here works on the caller's buffer: no state, no lock, no allocation. Frames come
// from the network and are treated as hostile: every read is checked against the frame length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace hl::wardhook {

using mac_address = std::array<uint8_t, 6>;
using ipv4_address = std::array<uint8_t, 4>;   // network byte order
using ipv6_address = std::array<uint8_t, 16>;  // network byte order

namespace ether {
inline constexpr size_t dst_offset = 0;
inline constexpr size_t src_offset = 6;
inline constexpr size_t type_offset = 12;
inline constexpr size_t header_size = 14;
inline constexpr uint16_t type_ipv4 = 0x0800;
inline constexpr uint16_t type_ipv6 = 0x86dd;
inline constexpr uint16_t type_vlan = 0x8100;  // 802.1Q tag
inline constexpr uint16_t type_qinq = 0x88a8;  // 802.1ad service tag
// The service tag as switches used it before 802.1ad had a number; still seen on provider links.
inline constexpr uint16_t type_qinq_legacy = 0x9100;
// Every tag the parser looks behind, and so every tag whose frames the filter table redirects.
inline constexpr std::array<uint16_t, 3> tag_types = {type_vlan, type_qinq, type_qinq_legacy};
inline constexpr size_t tag_size = 4;
}  // namespace ether

namespace ipv4 {
inline constexpr size_t total_length_offset = 2;
inline constexpr size_t identification_offset = 4;
inline constexpr size_t fragment_offset = 6;  // flags and fragment offset
inline constexpr size_t protocol_offset = 9;
inline constexpr size_t checksum_offset = 10;
inline constexpr size_t src_offset = 12;
inline constexpr size_t dst_offset = 16;
inline constexpr size_t min_header_size = 20;
inline constexpr uint16_t more_fragments = 0x2000;
inline constexpr uint16_t offset_mask = 0x1fff;
}  // namespace ipv4

namespace ipv6 {
inline constexpr size_t payload_length_offset = 4;
inline constexpr size_t next_header_offset = 6;
inline constexpr size_t src_offset = 8;
inline constexpr size_t dst_offset = 24;
inline constexpr size_t header_size = 40;
}  // namespace ipv6

inline constexpr uint8_t proto_hop_by_hop = 0;
inline constexpr uint8_t proto_icmp = 1;
inline constexpr uint8_t proto_tcp = 6;
inline constexpr uint8_t proto_udp = 17;
inline constexpr uint8_t proto_routing = 43;
inline constexpr uint8_t proto_fragment = 44;
inline constexpr uint8_t proto_icmpv6 = 58;
inline constexpr uint8_t proto_dest_options = 60;

// The parsed view of one Ethernet frame. Spans point into the caller's buffer and stay valid only
// as long as it does. An IP frame that is too short for what it announces, or whose header lengths
// disagree with each other or with the frame, keeps `ip4`/`ip6` set but is not `valid` and has
// protocol 0 and no ports.
struct packet_info {
  std::span<uint8_t> ether;  // the whole frame
  // 802.1Q and 802.1ad tags (0x88a8 or 0x9100) between the MAC addresses and the EtherType that
  // `ip4`/`ip6` follow.
  uint8_t vlan_tags = 0;
  // From the IP header to the end of the datagram (Ethernet padding cut off once the header's
  // lengths are known to be sound; the rest of the frame otherwise). Set, possibly empty, exactly
  // when the EtherType says IPv4 or IPv6: test with has_ip4() / has_ip6().
  std::span<uint8_t> ip4;
  std::span<uint8_t> ip6;
  // From the transport header to the end of the datagram; empty when no transport header lies in
  // the frame (a later fragment, or an extension header chain that runs out).
  std::span<uint8_t> transport;
  uint8_t protocol = 0;
  bool has_ports = false;  // TCP or UDP with ports read from this frame
  uint16_t src_port = 0;   // host byte order
  uint16_t dst_port = 0;

  // The IP header (with any IPv4 options) is whole and its lengths agree with the frame, and so
  // does the TCP or UDP header of an unfragmented datagram.
  bool valid = false;
  // Fragmentation: a fragment is any part of a datagram split in pieces (IPv4 offset or
  // more-fragments, or an IPv6 fragment header with either); a later fragment has offset != 0 and
  // carries no transport header. The addon's fragment table supplies its ports.
  bool fragment = false;
  bool more_fragments = false;
  uint16_t fragment_offset = 0;  // in 8-byte units
  uint16_t identification = 0;   // IPv4 identification, in header byte order
  uint32_t identification6 = 0;  // IPv6 fragment header identification, in header byte order
  // The transport checksum covers a final destination other than the header's destination
  // (IPv4 source route option, IPv6 routing header with segments left): not rewritable.
  bool source_routed = false;

  bool has_ip4() const { return ip4.data() != nullptr; }
  bool has_ip6() const { return ip6.data() != nullptr; }
};

// Parses one frame. Never reads outside `frame`.
packet_info parse_frame(std::span<uint8_t> frame);

struct ipv6_transport {
  std::optional<size_t> offset;  // of the transport header from the IPv6 header; none if absent
  uint8_t protocol = 0;          // the last next-header value reached
};

// Walks the hop-by-hop, routing, destination options and fragment headers behind the IPv6 header
// at the start of `packet` (which ends where the packet ends). A later fragment has no transport
// header; a first fragment's is the one right behind the fragment header.
ipv6_transport find_ipv6_transport(std::span<const uint8_t> packet);

// Rewrites a frame that parse_frame described in `info` (and that has not changed since): the
// MACs, the IPv4 source and destination, the TCP or UDP checksum and the IPv4 header checksum.
// Returns false and leaves the frame untouched when it is not a sound untagged IPv4 TCP or UDP
// frame (tagged frames are never moved between adapters), or when its transport checksum could
// not be kept right.
[[nodiscard]] bool route_rewrite_v4(const packet_info& info, const mac_address& src_mac,
                                    const mac_address& dst_mac, const ipv4_address& new_src,
                                    const ipv4_address& new_dst);

// The same for IPv6 (which has no header checksum).
[[nodiscard]] bool route_rewrite_v6(const packet_info& info, const mac_address& src_mac,
                                    const mac_address& dst_mac, const ipv6_address& new_src,
                                    const ipv6_address& new_dst);

}  // namespace hl::wardhook
