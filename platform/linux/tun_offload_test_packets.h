// TCP/IP packets for the offload tests and fuzzer, with valid checksums.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/inet_checksum.h"
#include "platform/linux/tun_offload.h"

namespace hl::test {

using Bytes = std::vector<uint8_t>;

inline uint16_t get16(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

inline uint32_t get32(std::span<const uint8_t> p, size_t at) {
  return uint32_t{get16(p, at)} << 16 | get16(p, at + 2);
}

// Stores the low 16 bits in network byte order and silently drops higher ones. put32 relies on
// that: for 0x12345678 it passes 0x1234 first and then the full value, of which only 0x5678 is
// written.
inline void put16(std::span<uint8_t> p, size_t at, uint32_t value) {
  p[at] = static_cast<uint8_t>(value >> 8);
  p[at + 1] = static_cast<uint8_t>(value);
}

inline void put32(std::span<uint8_t> p, size_t at, uint32_t value) {
  put16(p, at, value >> 16);
  put16(p, at + 2, value);
}

constexpr uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kSyn = 0x02, kCwr = 0x80;

struct TcpPacket {
  bool v4 = true;
  uint16_t sourcePort = 40000;
  uint16_t destinationPort = 5201;
  uint32_t sequence = 1000;
  uint32_t ack = 77;
  uint8_t flags = kAck;
  uint16_t id = 0x100;  // IPv4
  uint8_t ttl = 64;
  uint8_t tos = 0;           // IPv4 TOS, IPv6 traffic class
  bool dontFragment = true;  // IPv4
  uint32_t flowLabel = 0;    // IPv6
  uint16_t window = 512;
  // Must be a multiple of 4 and at most 40, since the TCP header keeps its length as a 4-bit count
  // of 32-bit words: 12 gives (20 + 12) / 4 = 8, stored as 0x80.
  size_t options = 12;  // bytes of TCP options (timestamps, say)
  uint8_t optionsSeed = 8;
  Bytes payload;

  size_t ipHeader() const { return v4 ? 20 : 40; }
  size_t headers() const { return ipHeader() + 20 + options; }
};

// The pseudo-header's sum for a transport part `length` bytes long.
inline uint16_t pseudoSum(std::span<const uint8_t> packet, size_t length, uint8_t protocol = 6) {
  const bool v4 = (packet[0] >> 4) == 4;
  // Source and destination lie side by side in both headers: 8 bytes from offset 12 in IPv4, 32
  // bytes from offset 8 in IPv6.
  const uint16_t addresses = v4 ? ones_sum(packet.subspan(12, 8)) : ones_sum(packet.subspan(8, 32));
  return ones_add(ones_add(addresses, protocol), static_cast<uint16_t>(length));
}

// The packet with its checksums set.
inline Bytes build(const TcpPacket& t) {
  // The buffer starts zeroed, so both checksum fields count as zero while their sums are taken.
  // Each checksum has to be written after all the other bytes it covers.
  Bytes p(t.headers() + t.payload.size());
  const size_t ip = t.ipHeader();
  if (t.v4) {
    p[0] = 0x45;
    put16(p, 2, static_cast<uint32_t>(p.size()));
    p[1] = t.tos;
    put16(p, 4, t.id);
    put16(p, 6, t.dontFragment ? 0x4000 : 0);
    p[8] = t.ttl;
    p[9] = 6;
    for (size_t i = 0; i < 4; ++i) p[12 + i] = static_cast<uint8_t>(10 + i), p[16 + i] = 20;
    put16(p, 10, internet_checksum(std::span(p).first(20)));
  } else {
    // Version 6, 8 bits of traffic class, then 20 bits of flow label; the mask keeps a larger
    // label from spilling into the class.
    put32(p, 0, 0x60000000 | uint32_t{t.tos} << 20 | (t.flowLabel & 0xFFFFF));
    put16(p, 4, static_cast<uint32_t>(p.size() - 40));
    p[6] = 6;
    p[7] = t.ttl;
    for (size_t i = 0; i < 16; ++i)
      p[8 + i] = static_cast<uint8_t>(0xFD), p[24 + i] = static_cast<uint8_t>(i);
  }
  put16(p, ip, t.sourcePort);
  put16(p, ip + 2, t.destinationPort);
  put32(p, ip + 4, t.sequence);
  put32(p, ip + 8, t.ack);
  p[ip + 12] = static_cast<uint8_t>((20 + t.options) / 4 << 4);
  p[ip + 13] = t.flags;
  put16(p, ip + 14, t.window);
  for (size_t i = 0; i < t.options; ++i) {
    // One no-operation option, then filler that depends on the seed: by default the bytes are 1,
    // 9, 10 and so on up to 19.
    p[ip + 20 + i] = static_cast<uint8_t>(i == 0 ? 1 : t.optionsSeed + i);
  }
  std::copy(t.payload.begin(), t.payload.end(), p.begin() + static_cast<ptrdiff_t>(t.headers()));
  const size_t length = p.size() - ip;
  put16(p, ip + 16,
        static_cast<uint16_t>(~ones_sum(std::span(p).subspan(ip), pseudoSum(p, length))));
  return p;
}

inline Bytes payloadOf(size_t size, uint8_t seed = 0) {
  Bytes payload(size);
  // As 31 is odd, the pattern repeats only after 256 bytes; it starts 0, 31, 62, 93 for seed 0.
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 31 + seed);
  return payload;
}

// Whether the packet's IPv4 header (if any) and TCP checksums verify.
inline bool checksumsVerify(std::span<const uint8_t> p) {
  const bool v4 = (p[0] >> 4) == 4;
  const size_t ip = v4 ? (p[0] & 0xF) * 4u : 40;
  // Data summed together with its own correct checksum gives 0xFFFF. The TCP length below comes
  // from the span, so `p` must end where the packet does.
  if (v4 && ones_sum(p.first(ip)) != 0xFFFF) return false;
  return ones_sum(p.subspan(ip), pseudoSum(p, p.size() - ip)) == 0xFFFF;
}

}  // namespace hl::test
