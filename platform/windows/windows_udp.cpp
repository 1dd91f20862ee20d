#include "platform/windows/windows_udp.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/windows/overlapped_channel.h"
#include "platform/windows/registered_io.h"
#include "platform/windows/rio_channel.h"
#include "platform/windows/udp_sockets.h"

namespace hl {
namespace {

// Winsock started for as long as a layer lives: a layer may outlive the stack that made it.
class WinsockSession {
 public:
  WinsockSession() {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockSession() {
    if (started_) WSACleanup();
  }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;

 private:
  bool started_ = false;
};

size_t familyIndex(IpFamily family) { return family == IpFamily::kV4 ? 0 : 1; }

// A family's channel: registered I/O where the source has a table for the socket.
Result<std::unique_ptr<DatagramChannel>> openChannel(UniqueSocket socket,
                                                     const RegisteredIoSource& registeredIo) {
  if (registeredIo) {
    if (auto table = registeredIo(static_cast<uintptr_t>(socket.get()))) return createRioChannel(*table, std::move(socket));
  }
  return createOverlappedChannel(std::move(socket));
}

// Opened for registered I/O where the system takes the flag (systems without it refuse it).
Result<UniqueSocket> openSocket(IpFamily family, uint16_t port, bool registeredIo) {
  auto socket = openUdpSocket(family, port, registeredIo);
  if (!socket && registeredIo && socket.error().hasCode(WSAEINVAL)) {
    return openUdpSocket(family, port, false);
  }
  return socket;
}

class WindowsUdpLayer final : public UdpSocketLayer {
 public:
  explicit WindowsUdpLayer(RegisteredIoSource registeredIo)
      : registeredIo_(std::move(registeredIo)) {}
  WindowsUdpLayer(const WindowsUdpLayer&) = delete;
  WindowsUdpLayer& operator=(const WindowsUdpLayer&) = delete;

  Result<uint16_t> open(uint16_t port) override {
    std::lock_guard lock(mutex_);
    if (open_.load()) return Error::text("sockets already open");
    const bool wantsRio = static_cast<bool>(registeredIo_);
    auto v4 = openSocket(IpFamily::kV4, port, wantsRio);
    if (!v4) return v4.error();
    if (!*v4) return socketError("WSASocket", WSAEAFNOSUPPORT);
    const uint16_t bound = boundPort(v4->get());
    auto v6 = openSocket(IpFamily::kV6, bound, wantsRio);  // a host without IPv6 runs on IPv4 alone
    if (!v6) return Error::wrap("IPv6 socket", v6.error());
    std::array<std::unique_ptr<DatagramChannel>, 2> channels;
    auto channel = openChannel(std::move(*v4), registeredIo_);
    if (!channel) return channel.error();
    channels[0] = std::move(*channel);
    if (*v6) {
      channel = openChannel(std::move(*v6), registeredIo_);
      if (!channel) return Error::wrap("IPv6 socket", channel.error());
      channels[1] = std::move(*channel);
    }
    channels_ = std::move(channels);
    open_.store(true, std::memory_order_release);
    return bound;
  }

  Error bindToInterface(IpFamily family, uint32_t interfaceIndex, bool blackhole) override {
    const size_t slot = familyIndex(family);
    blackhole_[slot].store(blackhole);
    if (!isOpen(slot)) return {};
    return bindSocket(family, interfaceIndex);
  }

  Error send(const IpAddress& to, uint16_t port, std::span<const uint8_t> datagram) override {
    const size_t slot = familyIndex(to.family());
    if (!isOpen(slot)) return socketError("WSASendMsg", WSAENOTSOCK);
    if (blackhole_[slot].load()) return {};
    const UdpOutgoing outgoing{to, port, datagram};
    return channels_[slot]->send(std::span(&outgoing, 1));
  }

  void sendBatch(std::span<const UdpOutgoing> batch) override {
    while (!batch.empty()) {
      const IpFamily family = batch.front().to.family();
      size_t run = 1;
      while (run < batch.size() && batch[run].to.family() == family) ++run;
      const size_t slot = familyIndex(family);
      if (isOpen(slot) && !blackhole_[slot].load()) (void)channels_[slot]->send(batch.first(run));
      batch = batch.subspan(run);
    }
  }

  Result<size_t> receive(IpFamily family, std::span<UdpDatagram> batch,
                         std::stop_token stop) override {
    const size_t slot = familyIndex(family);
    if (!isOpen(slot)) return socketError("WSARecvMsg", WSAENOTSOCK);
    return channels_[slot]->receive(batch, stop);
  }

 private:
  // The system takes an IPv4 index in network byte order, an IPv6 one in host order; 0 unbinds.
  Error bindSocket(IpFamily family, uint32_t interfaceIndex) {
    const SOCKET socket = channels_[familyIndex(family)]->socket();
    const bool v4 = family == IpFamily::kV4;
    const DWORD value = v4 ? htonl(interfaceIndex) : interfaceIndex;
    if (setsockopt(socket, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_UNICAST_IF : IPV6_UNICAST_IF,
                   reinterpret_cast<const char*>(&value), sizeof value) != 0) {
      return lastSocketError(v4 ? "setsockopt IP_UNICAST_IF" : "setsockopt IPV6_UNICAST_IF");
    }
    return {};
  }

  // The channels are written once, by open, before open_ is set.
  bool isOpen(size_t slot) const {
    return open_.load(std::memory_order_acquire) && channels_[slot] != nullptr;
  }

  const WinsockSession winsock_;  // first: the sockets close before it ends
  const RegisteredIoSource registeredIo_;
  std::mutex mutex_;  // serialises open
  std::array<std::unique_ptr<DatagramChannel>, 2> channels_;  // IPv4, IPv6
  std::array<std::atomic<bool>, 2> blackhole_{};
  std::atomic<bool> open_{false};
};

}  // namespace

WindowsUdp::WindowsUdp()
    : WindowsUdp([](uintptr_t socket) { return systemRegisteredIo(static_cast<SOCKET>(socket)); }) {}

WindowsUdp::WindowsUdp(RegisteredIoSource registeredIo) : registeredIo_(std::move(registeredIo)) {}

WindowsUdp::~WindowsUdp() = default;

std::unique_ptr<UdpSocketLayer> WindowsUdp::createSocketLayer() {
  return std::make_unique<WindowsUdpLayer>(registeredIo_);
}

}  // namespace hl
