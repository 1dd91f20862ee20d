// The Windows engine's packets per second under Wine: the engine on the wintun.dll double beside
// this program and the Winsock UDP layer, tunnelling over loopback to a second engine in the same
// process whose adapter only counts and makes packets. Outbound, this program fills the double's
// receive ring and the second engine counts what arrives; inbound, the second engine's adapter
// makes packets and this program drains the double's send ring. Each figure comes with the
// allocations per packet that the whole process made meanwhile. A figure, not a goal: Wine is not
// Windows.
//
//   windows_engine_bench [system|registered-io] [seconds] [packet bytes]
#include <winsock2.h>
// After winsock2.h:
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "engine/key.h"
#include "engine/runtime/tunnel_engine.h"
#include "platform/dynamic_library.h"
#include "platform/windows/windows_udp.h"
#include "platform/windows/windows_wintun.h"
#include "tests/windows_doubles/rio/overlapped_rio.h"
#include "tests/windows_doubles/wintun/wintun_double_api.h"

// Every allocation of the program is counted, so that a figure can say how many its packets made.
namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// GCC takes any operator delete that frees to be a mismatch with operator new, even this pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using Clock = std::chrono::steady_clock;

// An IPv4/UDP packet of `size` bytes from `source` to `destination` (last octets of 10.99.0.x).
std::vector<uint8_t> packetOf(size_t size, uint8_t source, uint8_t destination) {
  std::vector<uint8_t> packet(size, 0x5a);
  const uint8_t header[20] = {0x45,
                              0,
                              static_cast<uint8_t>(size >> 8),
                              static_cast<uint8_t>(size),
                              0,
                              0,
                              0,
                              0,
                              64,
                              17,
                              0,
                              0,
                              10,
                              99,
                              0,
                              source,
                              10,
                              99,
                              0,
                              destination};
  std::memcpy(packet.data(), header, sizeof header);
  uint32_t sum = 0;
  for (size_t i = 0; i < sizeof header; i += 2) sum += (header[i] << 8) | header[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  packet[10] = static_cast<uint8_t>(~sum >> 8);
  packet[11] = static_cast<uint8_t>(~sum);
  const uint16_t udpLength = static_cast<uint16_t>(size - 20);
  const uint8_t udp[8] = {
      0x9c, 0x40, 0x14, 0xb4, static_cast<uint8_t>(udpLength >> 8), static_cast<uint8_t>(udpLength),
      0,    0};
  std::memcpy(packet.data() + 20, udp, sizeof udp);
  return packet;
}

// The far engine's adapter: it counts the packets the engine delivers and, while `generating`,
// hands the engine copies of one packet as fast as it reads them.
class CountingSession final : public hl::WintunSession {
 public:
  explicit CountingSession(std::vector<uint8_t> packet) : packet_(std::move(packet)) {}

  hl::Result<size_t> receivePacket(std::span<uint8_t> buffer, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [this] { return generating_.load(); });
    if (stop.stop_requested()) return size_t{0};
    return copyPacket(buffer);
  }
  hl::Result<size_t> tryReceivePacket(std::span<uint8_t> buffer) override {
    return generating_.load() ? copyPacket(buffer) : size_t{0};
  }
  hl::Error sendPacket(std::span<const uint8_t>) override {
    delivered_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }

  void generate(bool on) {
    {
      std::lock_guard lock(mutex_);
      generating_ = on;
    }
    changed_.notify_all();
  }
  uint64_t delivered() const { return delivered_.load(); }

 private:
  size_t copyPacket(std::span<uint8_t> buffer) {
    std::memcpy(buffer.data(), packet_.data(), packet_.size());
    return packet_.size();
  }

  const std::vector<uint8_t> packet_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::atomic<bool> generating_{false};
  std::atomic<uint64_t> delivered_{0};
};

class CountingAdapter final : public hl::WintunAdapter {
 public:
  explicit CountingAdapter(CountingSession*& session, std::vector<uint8_t> packet)
      : session_(session), packet_(std::move(packet)) {}
  uint64_t luid() override { return 1; }
  hl::Result<std::unique_ptr<hl::WintunSession>> startSession(uint32_t) override {
    auto session = std::make_unique<CountingSession>(packet_);
    session_ = session.get();
    return std::unique_ptr<hl::WintunSession>(std::move(session));
  }

 private:
  CountingSession*& session_;
  const std::vector<uint8_t> packet_;
};

class CountingWintun final : public hl::Wintun {
 public:
  explicit CountingWintun(std::vector<uint8_t> packet) : packet_(std::move(packet)) {}
  hl::Error loadLibrary() override { return {}; }
  hl::Error getProcAddress(std::string_view) override { return {}; }
  void setLogger(hl::DriverLogger) override {}
  hl::Result<std::unique_ptr<hl::WintunAdapter>> createAdapter(
      std::string_view, std::string_view, const std::optional<hl::Guid>&) override {
    return std::unique_ptr<hl::WintunAdapter>(std::make_unique<CountingAdapter>(session, packet_));
  }
  hl::Result<uint32_t> runningDriverVersion() override { return uint32_t{0x000E0000}; }

  CountingSession* session = nullptr;

 private:
  const std::vector<uint8_t> packet_;
};

// A port that nothing on loopback holds right now.
uint16_t freePort() {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  closesocket(s);
  return ntohs(address.sin_port);
}

struct KeyPair {
  std::string secretHex;
  std::string publicHex;
};

KeyPair keyPair(uint8_t seed) {
  std::string secret;
  for (int i = 0; i < 32; ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", static_cast<uint8_t>(seed * 31 + i * 7 + 1));
    secret += digits;
  }
  hl::engine::KeyHexText text;
  hl::engine::keyHex(hl::engine::publicKeyOf(*hl::engine::parseSecretKeyHex(secret))->bytes.data(),
                     text);
  return {secret, text.data()};
}

std::string configuration(const KeyPair& own, uint16_t port, const KeyPair& peer, uint16_t peerPort,
                          uint8_t peerAddress) {
  return "private_key=" + own.secretHex + "\nlisten_port=" + std::to_string(port) +
         "\npublic_key=" + peer.publicHex + "\nendpoint=127.0.0.1:" + std::to_string(peerPort) +
         "\nallowed_ip=10.99.0." + std::to_string(peerAddress) + "/32\n";
}

struct Figure {
  double packetsPerSecond;
  double allocationsPerPacket;
};

void report(const char* direction, const Figure& figure, size_t bytes) {
  std::printf("%-9s %10.0f packets/s of %zu bytes (%6.1f MB/s), %.3f allocations per packet\n",
              direction, figure.packetsPerSecond, bytes, figure.packetsPerSecond * bytes / 1e6,
              figure.allocationsPerPacket);
}

// What `count` says has arrived over `seconds`, after a second to settle (the handshake).
template <class Count>
Figure measure(double seconds, Count count) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t startPackets = count(), startAllocations = allocations.load();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const uint64_t packets = count() - startPackets;
  const uint64_t made = allocations.load() - startAllocations;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return {packets / elapsed, packets ? static_cast<double>(made) / packets : 0.0};
}

int run(bool registeredIo, double seconds, size_t bytes) {
  auto double_ = hl::DynamicLibrary::load("wintun.dll");
  if (!double_) return std::fprintf(stderr, "no wintun.dll double beside the program\n"), 1;
  auto write = double_->find("WintunDoubleWritePacket");
  auto read = double_->find("WintunDoubleReadPacket");
  if (!write || !read) return std::fprintf(stderr, "wintun.dll is not the double\n"), 1;
  const auto writePacket = reinterpret_cast<wintun_double::WritePacketFn>(*write);
  const auto readPacket = reinterpret_cast<wintun_double::ReadPacketFn>(*read);

  WSADATA winsock;
  WSAStartup(MAKEWORD(2, 2), &winsock);
  std::optional<hl::OverlappedRio> rio;
  if (registeredIo) rio.emplace();
  std::optional<hl::WindowsUdp> udp;
  if (rio) {
    udp.emplace(rio->source());
  } else {
    udp.emplace();
  }
  hl::WindowsUdp farUdp(hl::RegisteredIoSource{});

  hl::Log log([](const hl::LogLine&) {});
  hl::WindowsWintun wintun;
  hl::engine::WintunLibrary library(wintun, log);
  CountingWintun farWintun(packetOf(bytes, 2, 1));
  hl::engine::WintunLibrary farLibrary(farWintun, log);
  auto tun = hl::engine::TunDevice::create(library, "bench", "WireGuard", hl::Guid{}, [] {});
  auto farTun = hl::engine::TunDevice::create(farLibrary, "far", "WireGuard", hl::Guid{}, [] {});
  if (!tun || !farTun) return std::fprintf(stderr, "no adapters\n"), 1;

  const KeyPair nearKeys = keyPair(1), farKeys = keyPair(2);
  const uint16_t nearPort = freePort(), farPort = freePort();
  hl::RealClock clock;
  hl::engine::TunnelEngine engine(clock, std::move(*tun), *udp);
  hl::engine::TunnelEngine farEngine(clock, std::move(*farTun), farUdp);
  for (auto [e, text] :
       {std::pair{&engine, configuration(nearKeys, nearPort, farKeys, farPort, 2)},
        std::pair{&farEngine, configuration(farKeys, farPort, nearKeys, nearPort, 1)}}) {
    if (hl::Error error = e->ipcSet(text))
      return std::fprintf(stderr, "set: %s\n", error.message().c_str()), 1;
    if (hl::Error error = e->up())
      return std::fprintf(stderr, "up: %s\n", error.message().c_str()), 1;
  }

  const std::vector<uint8_t> outbound = packetOf(bytes, 1, 2);
  std::atomic<bool> filling{true};
  std::jthread filler([&] {
    while (filling.load()) {
      if (!writePacket(outbound.data(), static_cast<uint32_t>(outbound.size())))
        std::this_thread::yield();
    }
  });
  const Figure out = measure(seconds, [&] { return farWintun.session->delivered(); });
  filling = false;
  filler.join();
  report("outbound", out, bytes);

  std::atomic<uint64_t> drained{0};
  std::atomic<bool> draining{true};
  std::jthread drainer([&] {
    std::vector<uint8_t> packet(0x10000);
    while (draining.load()) {
      if (readPacket(packet.data(), static_cast<uint32_t>(packet.size()), 50) > 0) ++drained;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the outbound run's last ones
  farWintun.session->generate(true);
  const Figure in = measure(seconds, [&] { return drained.load(); });
  farWintun.session->generate(false);
  draining = false;
  drainer.join();
  report("inbound", in, bytes);

  engine.close();
  farEngine.close();
  WSACleanup();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool registeredIo = argc > 1 && std::string(argv[1]) == "registered-io";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  const size_t bytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1420;
  if (seconds <= 0 || bytes < 28 || bytes > 1420) {
    std::fprintf(stderr,
                 "usage: windows_engine_bench [system|registered-io] [seconds] [28..1420 bytes]\n");
    return 2;
  }
  std::printf("the Windows engine through the doubles under Wine, %s sockets\n",
              registeredIo ? "registered-I/O (the test's table)" : "system");
  return run(registeredIo, seconds, bytes);
}
