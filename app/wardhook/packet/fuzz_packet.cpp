// Feeds arbitrary frames to the parser and, on a copy the parser accepted, to both rewrites.
// Besides memory errors it checks what every caller relies on: a refused rewrite leaves the frame
// alone, and a done one keeps the frame parsing the same with each checksum as valid as it was
// (checksums are adjusted, not recomputed, so a corrupted datagram stays detectably corrupt).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/inet_checksum.h"
#include "app/wardhook/packet/packet.h"

using namespace hl;
using namespace hl::wardhook;

namespace {

// Aborts instead of using assert, so the checks also hold in builds that define NDEBUG and the
// fuzzer records the input as a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

bool inside(std::span<uint8_t> part, std::span<uint8_t> whole) {
  // An unset view has no address to compare, so it passes only when it is empty.
  if (part.data() == nullptr) return part.empty();
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

uint16_t be16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// Whole TCP/UDP datagrams: the transport checksum verifies under the frame's own addresses. A
// UDP checksum of zero is none: no claim over IPv4 (a rewrite computes one), invalid over IPv6.
bool transport_verifies(const packet_info& info) {
  const std::span<const uint8_t> seg = info.transport;
  size_t length = seg.size();
  if (info.protocol == proto_udp) {
    if (be16(seg, 6) == 0) return false;
    length = be16(seg, 4);
  }
  uint16_t sum;
  if (info.has_ip4()) {
    sum = ones_sum(info.ip4.subspan(ipv4::src_offset, 8));
    sum = ones_add(sum, static_cast<uint16_t>(length));
  } else {
    sum = ones_sum(info.ip6.subspan(ipv6::src_offset, 32));
    sum = ones_add(sum, static_cast<uint16_t>(length >> 16));
    sum = ones_add(sum, static_cast<uint16_t>(length));
  }
  sum = ones_add(sum, info.protocol);
  return ones_sum(seg.first(length), sum) == 0xffff;
}

void check_view(const packet_info& info, std::span<uint8_t> frame) {
  // The view must point into the caller's buffer, not a copy, because the rewrites change the
  // frame through it.
  check(info.ether.data() == frame.data() && info.ether.size() == frame.size());
  check(inside(info.ip4, frame) && inside(info.ip6, frame) && inside(info.transport, frame));
  check(!(info.has_ip4() && info.has_ip6()));
  if (info.has_ports) check(info.valid && info.transport.size() >= 4);
  if (!info.valid) check(info.protocol == 0 && !info.has_ports && info.transport.empty());
}

bool ipv4_header_verifies(const packet_info& info) {
  const size_t header = size_t(info.ip4[0] & 0x0f) * 4;
  return ones_sum(info.ip4.first(header)) == 0xffff;
}

bool udp_checksum_absent(const packet_info& info) {
  return info.protocol == proto_udp && be16(info.transport, 6) == 0;
}

void rewrite_and_check(std::vector<uint8_t>& copy, bool v4) {
  const std::vector<uint8_t> before = copy;
  const packet_info info = parse_frame(copy);
  const mac_address src_mac{2, 1, 2, 3, 4, 5};
  const mac_address dst_mac{2, 6, 7, 8, 9, 10};
  const bool done = v4 ? route_rewrite_v4(info, src_mac, dst_mac, {192, 168, 7, 1}, {8, 8, 4, 4})
                       : route_rewrite_v6(info, src_mac, dst_mac,
                                          {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7},
                                          {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
  if (!done) {
    check(copy == before);
    return;
  }
  check(info.valid && (v4 ? info.has_ip4() : info.has_ip6()));
  const packet_info again = parse_frame(copy);
  check(again.valid && again.protocol == info.protocol && again.has_ports == info.has_ports &&
        again.src_port == info.src_port && again.dst_port == info.dst_port &&
        again.fragment == info.fragment && again.transport.size() == info.transport.size());
  std::vector<uint8_t> original = before;
  const packet_info was = parse_frame(original);
  if (v4) check(ipv4_header_verifies(again) == ipv4_header_verifies(was));
  if (!again.fragment) {
    const bool computed = v4 && udp_checksum_absent(was);
    check(transport_verifies(again) == (computed || transport_verifies(was)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> frame(data, data + size);
  const packet_info info = parse_frame(frame);
  check_view(info, frame);
  // Parsing must not write to the frame. The size test keeps memcmp away from pointers that may be
  // null for empty input.
  check(size == 0 || std::memcmp(frame.data(), data, size) == 0);
  // Runs even on frames the parser refused, as long as the fixed IPv6 header is complete.
  if (info.has_ip6() && info.ip6.size() >= ipv6::header_size) {
    const ipv6_transport found = find_ipv6_transport(info.ip6);
    // A reported offset must leave 4 bytes, enough for both ports.
    if (found.offset) check(*found.offset + 4 <= info.ip6.size());
  }
  if (info.valid) {
    std::vector<uint8_t> copy = frame;
    rewrite_and_check(copy, info.has_ip4());
    // Starts again from the untouched frame, as the first rewrite may have changed the copy.
    copy = frame;
    rewrite_and_check(copy, !info.has_ip4());  // the other family must refuse
  }
  return 0;
}
