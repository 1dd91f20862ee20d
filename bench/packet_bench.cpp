// Per-packet costs of the addon's frame code: the IPv6 header walk, the Internet checksum, and the
// whole routing rewrite of a full-size frame (parse, new MACs and addresses, both checksums).
#include <benchmark/benchmark.h>

#include "base/inet_checksum.h"
#include "app/wardhook/packet/packet.h"
#include "app/wardhook/packet/test_frames.h"

namespace {

using namespace hl;
using namespace hl::wardhook;
using namespace hl::wardhook::test;

// The chain runs hop-by-hop, destination options, routing, TCP: each header names the one after
// it, and ipv6_frame is told the first. The walk is checked once before timing, so a walk that
// stops early is not measured as a fast one.
void find_ipv6_transport_three_headers(benchmark::State& state) {
  bytes behind = ext_header(proto_dest_options, 0);
  append(behind, ext_header(proto_routing, 1));
  append(behind, ext_header(proto_tcp, 0));
  append(behind, tcp_segment(50000, 443, payload_of(1000)));
  const bytes frame = ipv6_frame(v6_host, v6_remote, proto_hop_by_hop, behind);
  // The walk starts at the IPv6 header, so the Ethernet header is cut off.
  const std::span<const uint8_t> packet = std::span(frame).subspan(ether::header_size);
  if (find_ipv6_transport(packet).protocol != proto_tcp) state.SkipWithError("walk failed");
  for (auto _ : state) {
    // Passing the pointer out makes the compiler assume the bytes may have changed; otherwise it
    // could do the walk once and reuse the result.
    benchmark::DoNotOptimize(packet.data());
    benchmark::DoNotOptimize(find_ipv6_transport(packet));
  }
}
BENCHMARK(find_ipv6_transport_three_headers);

void checksum_1500_bytes(benchmark::State& state) {
  const bytes data = payload_of(1500);
  for (auto _ : state) {
    benchmark::DoNotOptimize(data.data());
    benchmark::DoNotOptimize(internet_checksum(data));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1500);
}
BENCHMARK(checksum_1500_bytes);

// A 1514-byte frame, rewritten back and forth between two sources as the two directions would.
template <int family>
void route_rewrite_1514_byte_tcp(benchmark::State& state) {
  bytes frame;
  if constexpr (family == 4) {
    // 1514 less 14 Ethernet, 20 IPv4 and 20 TCP header bytes leaves a 1460-byte payload; with
    // IPv6's 40-byte header it is 1440.
    frame = ipv4_transport_frame({}, tcp_segment(50000, 443, payload_of(1514 - 14 - 20 - 20)));
  } else {
    bytes seg = tcp_segment(50000, 443, payload_of(1514 - 14 - 40 - 20));
    frame = ipv6_frame(v6_host, v6_remote, proto_tcp, seg);
  }
  if (frame.size() != 1514) state.SkipWithError("frame size");
  const mac_address mac{2, 0xaa, 0, 0, 0, 1};
  const mac_address gateway{2, 0xbb, 0, 0, 0, 2};
  // The source alternates with the low bit of flip, so each pass has a real address change to
  // carry into the checksums.
  const ipv4_address v4_sources[2]{{192, 168, 1, 20}, {10, 0, 0, 2}};
  const ipv6_address v6_sources[2]{v6_remote, v6_host};
  unsigned flip = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(frame.data());
    // Parsed again on each pass, as its cost is part of the measurement. The rewrite gets no frame
    // argument and reaches the bytes through info.
    const packet_info info = parse_frame(frame);
    bool done;
    if constexpr (family == 4) {
      done = route_rewrite_v4(info, mac, gateway, v4_sources[flip & 1], {93, 184, 216, 34});
    } else {
      done = route_rewrite_v6(info, mac, gateway, v6_sources[flip & 1], v6_remote);
    }
    if (!done) state.SkipWithError("rewrite refused");
    ++flip;
    // Counts the rewritten bytes as observed, so the stores cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1514);
}
BENCHMARK(route_rewrite_1514_byte_tcp<4>)->Name("route_rewrite_1514_byte_tcp/ipv4");
BENCHMARK(route_rewrite_1514_byte_tcp<6>)->Name("route_rewrite_1514_byte_tcp/ipv6");

}  // namespace
