// A console program for the UDP layer's test with a Linux peer: it sends datagrams of random
// bytes and sizes to an echoing Linux process on loopback and checks that each comes back intact.
// udp_peer_probe <port> <v4|v6> <overlapped|registered-io>; prints "echoed <n>/<n>" and exits 0
// when all came back.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/hang_guard.h"
#include "platform/windows/windows_udp.h"
#include "tests/windows_doubles/rio/overlapped_rio.h"

namespace {

constexpr size_t kDatagrams = 1000;

int run(uint16_t port, hl::IpFamily family, bool registeredIo) {
  std::optional<hl::OverlappedRio> rio;
  if (registeredIo) rio.emplace();
  hl::WindowsUdp stack(rio ? rio->source() : hl::RegisteredIoSource());
  auto layer = stack.createSocketLayer();
  if (auto opened = layer->open(0); !opened) {
    std::printf("open: %s\n", opened.error().message().c_str());
    return 1;
  }
  const hl::IpAddress peer = *hl::IpAddress::parse(family == hl::IpFamily::kV4 ? "127.0.0.1" : "::1", false);
  std::mt19937 random(port);
  std::vector<std::vector<uint8_t>> sent;
  std::vector<hl::UdpOutgoing> batch;
  for (size_t i = 0; i < kDatagrams; ++i) {
    std::vector<uint8_t> bytes(8 + random() % 1400);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    sent.push_back(std::move(bytes));
  }
  std::vector<uint8_t> space(64 * 2048);
  std::array<hl::UdpDatagram, 64> received;
  for (size_t i = 0; i < received.size(); ++i) received[i].buffer = std::span(space).subspan(i * 2048, 2048);
  const hl::HangGuard guard;
  size_t echoed = 0, next = 0;
  // A window of datagrams in flight, so that the peer's socket buffer never overflows.
  while (echoed < kDatagrams) {
    batch.clear();
    for (; next < kDatagrams && next < echoed + 32; ++next) batch.push_back({peer, port, sent[next]});
    layer->sendBatch(batch);
    auto count = layer->receive(family, received, guard.token());
    if (!count || *count == 0) break;
    for (size_t i = 0; i < *count; ++i, ++echoed) {
      const hl::UdpDatagram& d = received[i];
      if (d.size != sent[echoed].size() || std::memcmp(d.buffer.data(), sent[echoed].data(), d.size) != 0 ||
          d.fromPort != port || d.from != peer) {
        std::printf("datagram %zu came back changed\n", echoed);
        return 1;
      }
    }
  }
  std::printf("echoed %zu/%zu\n", echoed, kDatagrams);
  if (rio) std::printf("registered-io sends %zu\n", rio->calls("RIOSendEx"));
  return echoed == kDatagrams ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::printf("usage: udp_peer_probe <port> <v4|v6> <overlapped|registered-io>\n");
    return 2;
  }
  return run(static_cast<uint16_t>(std::atoi(argv[1])),
             std::string(argv[2]) == "v6" ? hl::IpFamily::kV6 : hl::IpFamily::kV4,
             std::string(argv[3]) == "registered-io");
}
