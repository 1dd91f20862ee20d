/*
 * Moves packets between a loopback UDP socket and an adapter's packet functions, with one thread
 * for each direction. start() prepares the socket and the constructor starts both threads; from
 * then on the object owns the socket and the Winsock start-up. The inbound thread notes each
 * datagram's sender in host_ under hostMutex_, and the outbound thread sends to that address.
 */
#include "tests/windows_doubles/wintun/packet_relay.h"

// After winsock2.h:
#include <windows.h>

#include <cstdio>
#include <vector>

#include "base/task.h"

namespace wintun_relay {

std::unique_ptr<PacketRelay> PacketRelay::start(AdapterSide adapter, std::string& error) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    error = "WSAStartup failed";
    return nullptr;
  }
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  // A short receive timeout lets a stop request through.
  const DWORD timeoutMs = 100;
  const int bufferBytes = 4 << 20;
  // sin_port stays 0, so bind picks a free port and getsockname writes it back into this structure
  // for the constructor.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  if (s == INVALID_SOCKET ||
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
                 sizeof timeoutMs) != 0 ||
      setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufferBytes),
                 sizeof bufferBytes) != 0 ||
      setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bufferBytes),
                 sizeof bufferBytes) != 0 ||
      bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // The chain stops at its first failure, so this is that call's error, read before the clean-up
    // calls can replace it.
    error = "relay socket: " + std::to_string(WSAGetLastError());
    if (s != INVALID_SOCKET) closesocket(s);
    WSACleanup();
    return nullptr;
  }
  return std::unique_ptr<PacketRelay>(new PacketRelay(s, ntohs(address.sin_port), adapter));
}

PacketRelay::PacketRelay(SOCKET socket, uint16_t port, AdapterSide adapter)
    : socket_(socket), port_(port), adapter_(adapter) {
  toAdapter_ = hl::startTask("relay in", [this](std::stop_token stop) { intoAdapter(stop); });
  fromAdapter_ = hl::startTask("relay out", [this](std::stop_token stop) { outOfAdapter(stop); });
}

PacketRelay::~PacketRelay() {
  // Both stops are requested before either join, so the two waits of up to about 100 ms overlap.
  // Assigning an empty jthread joins the old one, and the socket closes only once neither thread
  // can use it.
  toAdapter_.request_stop();
  fromAdapter_.request_stop();
  toAdapter_ = {};
  fromAdapter_ = {};
  closesocket(socket_);
  WSACleanup();
}

void PacketRelay::intoAdapter(std::stop_token stop) {
  std::vector<char> packet(0x10000);
  while (!stop.stop_requested()) {
    sockaddr_in from{};
    int fromSize = sizeof from;
    const int size = recvfrom(socket_, packet.data(), static_cast<int>(packet.size()), 0,
                              reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (size < 0) continue;  // the receive timeout
    {
      std::lock_guard lock(hostMutex_);
      host_ = from;
    }
    if (size == 0) continue;  // a host making itself known
    if (!adapter_.write(reinterpret_cast<const uint8_t*>(packet.data()),
                        static_cast<uint32_t>(size))) {
      std::fprintf(stderr, "relay: the adapter took no packet (%lu)\n", GetLastError());
    }
  }
}

void PacketRelay::outOfAdapter(std::stop_token stop) {
  std::vector<uint8_t> packet(0x10000);
  while (!stop.stop_requested()) {
    const uint32_t size = adapter_.read(packet.data(), static_cast<uint32_t>(packet.size()), 100);
    // 0 means the wait ran out; a size above the buffer means the packet was taken but not copied.
    if (size == 0 || size > packet.size()) continue;
    sockaddr_in to;
    {
      std::lock_guard lock(hostMutex_);
      to = host_;
    }
    if (to.sin_port == 0) continue;
    sendto(socket_, reinterpret_cast<const char*>(packet.data()), static_cast<int>(size), 0,
           reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

}  // namespace wintun_relay
