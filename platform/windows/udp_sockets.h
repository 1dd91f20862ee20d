// Winsock UDP sockets for the engine's layer: opening one family's socket with its options, the
// failures of socket calls with their Winsock code, and addresses to and from SOCKADDR_INET.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>
#include <span>
#include <utility>

#include "base/error.h"
#include "base/ip.h"
#include "platform/udp.h"

namespace hl {

// A socket that closes on every path; empty is INVALID_SOCKET.
class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(SOCKET socket) : socket_(socket) {}
  UniqueSocket(UniqueSocket&& other) noexcept : socket_(other.release()) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~UniqueSocket() { reset(); }
  SOCKET get() const { return socket_; }
  explicit operator bool() const { return socket_ != INVALID_SOCKET; }
  SOCKET release() { return std::exchange(socket_, INVALID_SOCKET); }
  void reset(SOCKET socket = INVALID_SOCKET) {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = socket;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
};

// "<what>: <the system's text>" with the Winsock code kept.
Error socketError(const char* what, int code);
// The same for WSAGetLastError().
Error lastSocketError(const char* what);

// A UDP socket of `family` bound to `port` on every address, for overlapped I/O (and registered
// I/O with `registeredIo`), with large buffers and without the reset that an ICMP port-unreachable
// would otherwise leave on the next receive. Empty when the host lacks the family.
Result<UniqueSocket> openUdpSocket(IpFamily family, uint16_t port, bool registeredIo);
uint16_t boundPort(SOCKET socket);

// Asks the system to cut sends with a segment size into datagrams; false where it will not.
bool offersSendSegmentation(SOCKET socket);
// Lets receives coalesce a run of datagrams up to `size` bytes (0: never); false where refused.
bool setReceiveCoalescing(SOCKET socket, DWORD size);
// Coalesced receives reach the size of an IP packet: only a receiver whose every buffer holds one
// may have them.
bool wantsCoalescing(std::span<const UdpDatagram> batch);
inline constexpr DWORD kMaxCoalescedBytes = 0xFFFF;

int toSockaddr(const IpAddress& address, uint16_t port, SOCKADDR_INET& out);
void fromSockaddr(const SOCKADDR_INET& in, UdpDatagram& out);

// The segment size of a coalesced receive from the control data it came with; 0 for one datagram.
size_t coalescedSegmentSize(std::span<const uint8_t> control);

}  // namespace hl
