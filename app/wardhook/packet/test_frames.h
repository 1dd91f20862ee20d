// A small frame builder and an independent checksum for the packet tests. The checksum here is
// deliberately naive (byte pairs, a 32-bit sum, folded at the end) and shares no code with the
// library, so a rewrite is checked against a second opinion.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "app/wardhook/packet/packet.h"

namespace hl::wardhook::test {

using bytes = std::vector<uint8_t>;

// Both addresses have the locally administered bit (0x02) set and the multicast bit clear, so they
// are valid unicast addresses.
inline const mac_address host_mac{0x02, 0, 0, 0, 0, 0x01};
inline const mac_address gateway_mac{0x02, 0, 0, 0, 0, 0x02};

inline bytes from_hex(std::string_view hex) {
  // Expects lowercase digits with no separators and checks nothing: "4f" gives 4 * 16 + 15 = 0x4f,
  // while an uppercase 'A' would give a negative nibble. An odd last digit is dropped by the loop
  // condition.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

inline void append(bytes& out, const bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}
template <size_t N>
void append(bytes& out, const std::array<uint8_t, N>& more) {
  for (uint8_t b : more) out.push_back(b);
}
inline void add(bytes& out, std::initializer_list<uint8_t> more) {
  for (uint8_t b : more) out.push_back(b);
}
inline void put16(bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline uint16_t get16(const bytes& b, size_t at) {
  return static_cast<uint16_t>(b.at(at) * 256 + b.at(at + 1));
}
// Overwrites two existing bytes in network order and never grows the buffer; at() throws
// std::out_of_range if either is missing.
inline void set16(bytes& b, size_t at, uint16_t v) {
  b.at(at) = static_cast<uint8_t>(v >> 8);
  b.at(at + 1) = static_cast<uint8_t>(v);
}

// One's-complement sum, the independent way: 0xffff over data that includes a right checksum.
inline uint16_t reference_sum(const bytes& data) {
  // Carries pile up in the upper half and are folded in at the end, for example 0x1fffe becomes
  // 0x1 + 0xfffe = 0xffff. The sum cannot overflow for up to 65537 byte pairs, more than an IP
  // packet needs.
  uint32_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 2) {
    const uint32_t high = data[i];
    // An odd last byte counts as the high half of a word padded with zero.
    const uint32_t low = i + 1 < data.size() ? data[i + 1] : 0;
    sum += high * 256 + low;
  }
  while (sum > 0xffff) sum = (sum >> 16) + (sum & 0xffff);
  return static_cast<uint16_t>(sum);
}

// The result is 12 bytes, an even length, so a segment appended to it keeps its own byte pairing
// in reference_sum.
inline bytes pseudo_v4(const ipv4_address& src, const ipv4_address& dst, uint8_t protocol,
                       size_t length) {
  bytes p;
  append(p, src);
  append(p, dst);
  p.push_back(0);
  p.push_back(protocol);
  put16(p, static_cast<uint16_t>(length));
  return p;
}

inline bytes pseudo_v6(const ipv6_address& src, const ipv6_address& dst, uint8_t next,
                       size_t length) {
  bytes p;
  append(p, src);
  append(p, dst);
  // Here the length field is 32 bits wide, written high half first.
  put16(p, static_cast<uint16_t>(length >> 16));
  put16(p, static_cast<uint16_t>(length));
  add(p, {0, 0, 0, next});
  return p;
}

inline size_t checksum_field(uint8_t protocol) {
  return protocol == proto_tcp ? 16 : 6;
}

// The checksum a whole segment should carry for the given pseudo-header.
inline uint16_t reference_transport_checksum(const bytes& pseudo, bytes segment, uint8_t protocol) {
  // The segment is a by-value copy, so the caller's bytes stay as they are and whatever its
  // checksum field held has no influence.
  set16(segment, checksum_field(protocol), 0);
  bytes all = pseudo;
  append(all, segment);
  const auto checksum = static_cast<uint16_t>(~reference_sum(all));
  // In UDP a zero field means that no checksum was computed, so a computed zero is sent as 0xffff,
  // which is equal in one's-complement arithmetic.
  return protocol == proto_udp && checksum == 0 ? 0xffff : checksum;
}

inline bool transport_verifies(const bytes& pseudo, const bytes& segment) {
  bytes all = pseudo;
  append(all, segment);
  return reference_sum(all) == 0xffff;
}

inline bytes tcp_segment(uint16_t src_port, uint16_t dst_port, const bytes& payload) {
  bytes s;
  put16(s, src_port);
  put16(s, dst_port);
  // Sequence number 0x12345678, acknowledgement 0, a 5-word header (0x50), PSH and ACK (0x18),
  // window 0xfaf0, then checksum and urgent pointer left at zero.
  add(s, {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0x50, 0x18, 0xfa, 0xf0, 0, 0, 0, 0});
  append(s, payload);
  return s;
}

inline bytes udp_datagram(uint16_t src_port, uint16_t dst_port, const bytes& payload) {
  bytes s;
  put16(s, src_port);
  put16(s, dst_port);
  put16(s, static_cast<uint16_t>(8 + payload.size()));
  put16(s, 0);
  append(s, payload);
  return s;
}

inline bytes segment(uint8_t protocol, uint16_t src_port, uint16_t dst_port, const bytes& payload) {
  return protocol == proto_tcp ? tcp_segment(src_port, dst_port, payload)
                               : udp_datagram(src_port, dst_port, payload);
}

inline bytes payload_of(size_t n, uint8_t seed = 1) {
  bytes p(n);
  // Since 37 is odd, the values repeat only after 256 bytes, so shifted or misplaced data shows up
  // in comparisons. Seed 1 starts 1, 38, 75.
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 37);
  return p;
}

// The destination comes first, so the frame travels from the gateway to the host.
inline bytes ether_header(uint16_t type) {
  bytes f;
  append(f, host_mac);
  append(f, gateway_mac);
  put16(f, type);
  return f;
}

struct v4_header {
  ipv4_address src{10, 0, 0, 2};
  ipv4_address dst{93, 184, 216, 34};
  uint8_t protocol = proto_tcp;
  uint16_t identification = 0x1c46;
  uint16_t flags_offset = 0x4000;  // don't fragment
  bytes options;                   // a multiple of 4 bytes
};

// An Ethernet frame with an IPv4 header (right header checksum) in front of `payload`.
inline bytes ipv4_frame(const v4_header& h, const bytes& payload) {
  bytes ip;
  // Version 4 and the header length in 32-bit words: 0x45 without options, 0x46 with 4 bytes of
  // them. More than 40 bytes of options would spill into the version bits.
  ip.push_back(static_cast<uint8_t>(0x40 | ((20 + h.options.size()) / 4)));
  ip.push_back(0);
  put16(ip, static_cast<uint16_t>(20 + h.options.size() + payload.size()));
  put16(ip, h.identification);
  put16(ip, h.flags_offset);
  ip.push_back(64);
  ip.push_back(h.protocol);
  put16(ip, 0);
  append(ip, h.src);
  append(ip, h.dst);
  append(ip, h.options);
  // The sum must run after the options are in and while the field at offset 10 is still zero; it
  // covers the header only.
  set16(ip, 10, static_cast<uint16_t>(~reference_sum(ip)));
  bytes f = ether_header(ether::type_ipv4);
  append(f, ip);
  append(f, payload);
  return f;
}

// A whole TCP or UDP datagram over IPv4 with right checksums.
inline bytes ipv4_transport_frame(v4_header h, bytes seg) {
  set16(seg, checksum_field(h.protocol),
        reference_transport_checksum(pseudo_v4(h.src, h.dst, h.protocol, seg.size()), seg,
                                     h.protocol));
  return ipv4_frame(h, seg);
}

inline const ipv6_address v6_host{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
inline const ipv6_address v6_remote{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

inline bytes ipv6_frame(const ipv6_address& src, const ipv6_address& dst, uint8_t next,
                        const bytes& payload) {
  bytes f = ether_header(ether::type_ipv6);
  add(f, {0x60, 0, 0, 0});
  put16(f, static_cast<uint16_t>(payload.size()));
  f.push_back(next);
  f.push_back(64);
  append(f, src);
  append(f, dst);
  append(f, payload);
  return f;
}

// Hop-by-hop, routing or destination options header of 8 + 8 * `units` bytes.
inline bytes ext_header(uint8_t next, uint8_t units, uint8_t byte3 = 0) {
  // The length byte leaves out the first 8 bytes, so `units` = 2 builds 24 bytes.
  bytes h(8 + 8 * size_t{units}, 0);
  h[0] = next;
  h[1] = units;
  h[3] = byte3;  // a routing header's segments left
  return h;
}

inline bytes fragment_header(uint8_t next, uint16_t offset_units, bool more) {
  bytes h{next, 0};
  // The offset takes the top 13 bits and the more-fragments flag the lowest: 185 units (1480
  // bytes) with more to come gives 0x05c9.
  put16(h, static_cast<uint16_t>(offset_units << 3 | (more ? 1 : 0)));
  // The identification is fixed, so fragments built with the same addresses belong to one
  // datagram.
  add(h, {0xca, 0xfe, 0xf0, 0x0d});
  return h;
}

}  // namespace hl::wardhook::test
