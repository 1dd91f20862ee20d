#include "app/wardhook/packet/packet.h"

#include <algorithm>
#include <cstring>

#include "base/inet_checksum.h"

namespace hl::wardhook {

namespace {

// Callers check that [offset, offset + 2) lies inside `bytes` first.
uint16_t load_be16(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

void store_be16(std::span<uint8_t> bytes, size_t offset, uint16_t value) {
  bytes[offset] = static_cast<uint8_t>(value >> 8);
  bytes[offset + 1] = static_cast<uint8_t>(value);
}

namespace tcp {
constexpr size_t checksum_offset = 16;
constexpr size_t data_offset_offset = 12;
constexpr size_t min_header_size = 20;
}  // namespace tcp

namespace udp {
constexpr size_t length_offset = 4;
constexpr size_t checksum_offset = 6;
constexpr size_t header_size = 8;
}  // namespace udp

size_t transport_checksum_offset(uint8_t protocol) {
  return protocol == proto_tcp ? tcp::checksum_offset : udp::checksum_offset;
}

// The number of bytes the transport checksum covers in a whole TCP or UDP segment, or 0 when the
// segment's own lengths disagree with the bytes present. UDP covers its length field's extent
// (RFC 768; RFC 8200 section 8.1), TCP all bytes to the end of the datagram.
size_t checksummed_length(uint8_t protocol, std::span<const uint8_t> segment) {
  if (protocol == proto_tcp) {
    if (segment.size() < tcp::min_header_size) return 0;
    const size_t header = static_cast<size_t>(segment[tcp::data_offset_offset] >> 4) * 4;
    if (header < tcp::min_header_size || header > segment.size()) return 0;
    return segment.size();
  }
  if (segment.size() < udp::header_size) return 0;
  const size_t length = load_be16(segment, udp::length_offset);
  if (length < udp::header_size || length > segment.size()) return 0;
  return length;
}

// Walks IPv4 options; false when an option's length runs past the header.
bool walk_ipv4_options(std::span<const uint8_t> options, bool& source_routed) {
  constexpr uint8_t end_of_list = 0, no_operation = 1, loose_route = 131, strict_route = 137;
  size_t i = 0;
  while (i < options.size()) {
    const uint8_t type = options[i];
    if (type == end_of_list) break;
    if (type == no_operation) {
      ++i;
      continue;
    }
    if (options.size() - i < 2) return false;
    const size_t length = options[i + 1];
    if (length < 2 || length > options.size() - i) return false;
    if (type == loose_route || type == strict_route) source_routed = true;
    i += length;
  }
  return true;
}

struct ipv6_walk {
  std::optional<size_t> transport;
  uint8_t protocol = 0;
  bool fragment = false;
  bool more_fragments = false;
  uint16_t fragment_offset = 0;
  uint32_t identification = 0;
  bool routing_pending = false;
};

ipv6_walk walk_ipv6(std::span<const uint8_t> packet) {
  ipv6_walk walk;
  if (packet.size() < ipv6::header_size || (packet[0] >> 4) != 6) return walk;
  uint8_t next = packet[ipv6::next_header_offset];
  size_t pos = ipv6::header_size;
  // Each step reads at most bytes 0 to 3 at `pos`, all inside the packet by the loop condition.
  while (pos <= packet.size() && packet.size() - pos >= 4) {
    if (next == proto_hop_by_hop || next == proto_routing || next == proto_dest_options) {
      constexpr size_t segments_left_offset = 3;
      if (next == proto_routing && packet[pos + segments_left_offset] != 0) {
        walk.routing_pending = true;
      }
      next = packet[pos];
      pos += 8 + 8 * size_t{packet[pos + 1]};
      continue;
    }
    if (next == proto_fragment) {
      constexpr size_t fragment_header_size = 8;
      const uint16_t word = load_be16(packet, pos + 2);
      walk.protocol = packet[pos];
      walk.fragment_offset = static_cast<uint16_t>(word >> 3);
      walk.more_fragments = (word & 1) != 0;
      walk.fragment = walk.fragment_offset != 0 || walk.more_fragments;
      const size_t behind = pos + fragment_header_size;
      constexpr size_t identification_offset = 4;
      if (behind <= packet.size()) {
        std::memcpy(&walk.identification, &packet[pos + identification_offset], 4);
      }
      if (walk.fragment_offset == 0 && behind <= packet.size() && packet.size() - behind >= 4) {
        walk.transport = behind;
      }
      return walk;
    }
    walk.transport = pos;
    walk.protocol = next;
    return walk;
  }
  walk.protocol = next;
  return walk;
}

void read_ports(packet_info& info) {
  info.has_ports = true;
  info.src_port = load_be16(info.transport, 0);
  info.dst_port = load_be16(info.transport, 2);
}

// A frame that lies about a length: keep ip4/ip6, forget everything read from it.
void mark_unparsable(packet_info& info) {
  const auto ether = info.ether;
  const auto ip4 = info.ip4;
  const auto ip6 = info.ip6;
  const uint8_t vlan_tags = info.vlan_tags;
  info = packet_info{};
  info.ether = ether;
  info.vlan_tags = vlan_tags;
  info.ip4 = ip4;
  info.ip6 = ip6;
}

void parse_ipv4(packet_info& info) {
  const std::span<uint8_t> ip = info.ip4;
  if (ip.size() < ipv4::min_header_size || (ip[0] >> 4) != 4) return;
  const size_t header = size_t{ip[0] & 0x0fu} * 4;
  const size_t total = load_be16(ip, ipv4::total_length_offset);
  if (header < ipv4::min_header_size || total < header || total > ip.size()) return;
  if (!walk_ipv4_options(ip.subspan(ipv4::min_header_size, header - ipv4::min_header_size),
                         info.source_routed)) {
    info.source_routed = false;
    return;
  }
  info.ip4 = ip.first(total);  // drops Ethernet padding
  info.valid = true;
  info.protocol = info.ip4[ipv4::protocol_offset];
  const uint16_t flags = load_be16(info.ip4, ipv4::fragment_offset);
  info.fragment_offset = flags & ipv4::offset_mask;
  info.more_fragments = (flags & ipv4::more_fragments) != 0;
  info.fragment = info.fragment_offset != 0 || info.more_fragments;
  std::memcpy(&info.identification, &info.ip4[ipv4::identification_offset], 2);
  info.transport = info.ip4.subspan(header);
  if (info.protocol != proto_tcp && info.protocol != proto_udp) return;
  if (info.fragment_offset != 0) {
    info.transport = {};  // a later fragment: its bytes are not a transport header
    return;
  }
  if (info.fragment ? info.transport.size() < 4
                    : checksummed_length(info.protocol, info.transport) == 0) {
    mark_unparsable(info);
    return;
  }
  read_ports(info);
}

void parse_ipv6(packet_info& info) {
  const std::span<uint8_t> ip = info.ip6;
  if (ip.size() < ipv6::header_size || (ip[0] >> 4) != 6) return;
  const size_t total = ipv6::header_size + load_be16(ip, ipv6::payload_length_offset);
  if (total > ip.size()) return;
  info.ip6 = ip.first(total);
  const ipv6_walk walk = walk_ipv6(info.ip6);
  info.valid = true;
  info.protocol = walk.protocol;
  info.fragment = walk.fragment;
  info.more_fragments = walk.more_fragments;
  info.fragment_offset = walk.fragment_offset;
  info.identification6 = walk.identification;
  info.source_routed = walk.routing_pending;
  if (!walk.transport) return;
  info.transport = info.ip6.subspan(*walk.transport);
  if (info.protocol != proto_tcp && info.protocol != proto_udp) return;
  if (!info.fragment && checksummed_length(info.protocol, info.transport) == 0) {
    mark_unparsable(info);
    return;
  }
  read_ports(info);  // the walk guarantees four bytes
}

void write_macs(std::span<uint8_t> frame, const mac_address& src_mac, const mac_address& dst_mac) {
  std::copy(dst_mac.begin(), dst_mac.end(), frame.begin() + ether::dst_offset);
  std::copy(src_mac.begin(), src_mac.end(), frame.begin() + ether::src_offset);
}

uint16_t finish_transport_checksum(uint8_t protocol, uint16_t sum) {
  const auto checksum = static_cast<uint16_t>(~sum);
  // A computed UDP checksum of zero goes out as all ones; zero means "none" (RFC 768).
  return protocol == proto_udp && checksum == 0 ? 0xffff : checksum;
}

// Adjusts a stored checksum at `field` of `bytes` for the address change; a UDP checksum of zero
// (none, over IPv4) stays zero.
void adjust_transport_checksum(uint8_t protocol, std::span<uint8_t> bytes, size_t field,
                               std::span<const uint8_t> old_addresses,
                               std::span<const uint8_t> new_addresses) {
  const uint16_t stored = load_be16(bytes, field);
  if (protocol == proto_udp && stored == 0) return;
  const uint16_t adjusted = checksum_adjust(stored, old_addresses, new_addresses);
  store_be16(bytes, field, protocol == proto_udp && adjusted == 0 ? 0xffff : adjusted);
}

}  // namespace

packet_info parse_frame(std::span<uint8_t> frame) {
  packet_info info;
  info.ether = frame;
  if (frame.size() < ether::header_size) return info;
  size_t type_at = ether::type_offset;
  uint16_t type = load_be16(frame, type_at);
  // Tags shown in the frame (802.1Q, QinQ and deeper stacks): the EtherType behind them counts.
  while (std::find(ether::tag_types.begin(), ether::tag_types.end(), type) !=
             ether::tag_types.end() &&
         frame.size() - type_at >= 2 + ether::tag_size && info.vlan_tags < UINT8_MAX) {
    type_at += ether::tag_size;
    type = load_be16(frame, type_at);
    ++info.vlan_tags;
  }
  const size_t ip_at = type_at + 2;
  // All other frames are not IP here and pass untouched.
  if (type == ether::type_ipv4) {
    info.ip4 = frame.subspan(ip_at);
    parse_ipv4(info);
  } else if (type == ether::type_ipv6) {
    info.ip6 = frame.subspan(ip_at);
    parse_ipv6(info);
  }
  return info;
}

ipv6_transport find_ipv6_transport(std::span<const uint8_t> packet) {
  const ipv6_walk walk = walk_ipv6(packet);
  return {walk.transport, walk.protocol};
}

// Checksums that are present are adjusted for the address change (RFC 1624) rather than
// recomputed, so that a datagram corrupted on the way stays detectably corrupt for the receiving
// stack; the update is exact for the whole datagram, so it also serves whichever fragment carries
// the transport checksum field (TCP 16, UDP 6). Only a whole UDP datagram sent without a checksum
// (zero, allowed over IPv4) gets a computed one. Fragments without the field are left alone.
bool route_rewrite_v4(const packet_info& info, const mac_address& src_mac,
                      const mac_address& dst_mac, const ipv4_address& new_src,
                      const ipv4_address& new_dst) {
  if (!info.has_ip4() || !info.valid || info.source_routed || info.vlan_tags != 0) return false;
  const uint8_t protocol = info.protocol;
  if (protocol != proto_tcp && protocol != proto_udp) return false;
  const std::span<uint8_t> ip = info.ip4;
  const size_t header = size_t{ip[0] & 0x0fu} * 4;
  const std::span<uint8_t> data = ip.subspan(header);  // this fragment's share of the datagram

  enum class fix { compute, adjust, none } action = fix::none;
  size_t covered = 0;
  size_t field = transport_checksum_offset(protocol);
  if (!info.fragment) {
    covered = checksummed_length(protocol, data);
    if (covered == 0) return false;
    const bool absent = protocol == proto_udp && load_be16(data, field) == 0;
    action = absent ? fix::compute : fix::adjust;
  } else {
    const size_t start = size_t{info.fragment_offset} * 8;
    if (field >= start && field - start + 2 <= data.size()) {
      field -= start;
      action = fix::adjust;
    }
  }

  write_macs(info.ether, src_mac, dst_mac);
  std::array<uint8_t, 8> old_addresses;
  const std::span<uint8_t> addresses = ip.subspan(ipv4::src_offset, 8);
  std::copy(addresses.begin(), addresses.end(), old_addresses.begin());
  std::copy(new_src.begin(), new_src.end(), addresses.begin());
  std::copy(new_dst.begin(), new_dst.end(), addresses.begin() + 4);

  switch (action) {
    case fix::compute: {
      store_be16(data, field, 0);
      uint16_t sum = ones_sum(addresses);
      sum = ones_add(sum, protocol);
      sum = ones_add(sum, static_cast<uint16_t>(covered));
      sum = ones_sum(data.first(covered), sum);
      store_be16(data, field, finish_transport_checksum(protocol, sum));
      break;
    }
    case fix::adjust:
      adjust_transport_checksum(protocol, data, field, old_addresses, addresses);
      break;
    case fix::none:
      break;
  }

  store_be16(ip, ipv4::checksum_offset,
             checksum_adjust(load_be16(ip, ipv4::checksum_offset), old_addresses, addresses));
  return true;
}

// As over IPv4, the checksum is adjusted for the address change (RFC 1624), never recomputed: a
// UDP checksum is mandatory over IPv6, so one is always present. The first fragment carries the
// whole upper-layer header (RFC 8200 section 4.5); later fragments carry none of it and keep their
// payload.
bool route_rewrite_v6(const packet_info& info, const mac_address& src_mac,
                      const mac_address& dst_mac, const ipv6_address& new_src,
                      const ipv6_address& new_dst) {
  if (!info.has_ip6() || !info.valid || info.source_routed || info.vlan_tags != 0) return false;
  const uint8_t protocol = info.protocol;
  if (protocol != proto_tcp && protocol != proto_udp) return false;
  const std::span<uint8_t> segment = info.transport;
  const size_t field = transport_checksum_offset(protocol);

  bool adjust = false;
  if (!info.fragment) {
    if (segment.empty() || checksummed_length(protocol, segment) == 0) return false;
    adjust = true;
  } else if (info.fragment_offset == 0) {
    if (segment.size() < field + 2) return false;
    adjust = true;
  }

  write_macs(info.ether, src_mac, dst_mac);
  const std::span<uint8_t> ip = info.ip6;
  std::array<uint8_t, 32> old_addresses;
  const std::span<uint8_t> addresses = ip.subspan(ipv6::src_offset, 32);
  std::copy(addresses.begin(), addresses.end(), old_addresses.begin());
  std::copy(new_src.begin(), new_src.end(), addresses.begin());
  std::copy(new_dst.begin(), new_dst.end(), addresses.begin() + 16);
  if (adjust) adjust_transport_checksum(protocol, segment, field, old_addresses, addresses);
  return true;
}

}  // namespace hl::wardhook
