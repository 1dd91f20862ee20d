// The engine's UDP socket layer: one socket per family, each bindable to an interface.
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>

#include "base/error.h"
#include "base/ip.h"

namespace hl {

// Socket failures keep the Windows code of their cause on every platform, so that callers can
// tell them apart; a control client expects the POSIX number, which this table gives.
struct SocketErrorCode {
  uint32_t windows;
  int posix;
};
inline constexpr std::array<SocketErrorCode, 8> kSocketErrorCodes = {{
    {5, EPERM},              // ERROR_ACCESS_DENIED: not permitted at all
    {8, ENOMEM},             // ERROR_NOT_ENOUGH_MEMORY
    {10013, EACCES},         // WSAEACCES
    {10022, EINVAL},         // WSAEINVAL
    {10047, EAFNOSUPPORT},   // WSAEAFNOSUPPORT
    {10048, EADDRINUSE},     // WSAEADDRINUSE
    {10049, EADDRNOTAVAIL},  // WSAEADDRNOTAVAIL
    {10055, ENOBUFS},        // WSAENOBUFS
}};

// The socket-binding side of the layer, which the default-route monitor drives.
class SocketBinder {
 public:
  virtual ~SocketBinder() = default;
  // Sends of `family` leave by the interface with `interfaceIndex` (0: the system's choice); with
  // `blackhole`, they are dropped. May be called at any time, from any thread.
  virtual Error bindToInterface(IpFamily family, uint32_t interfaceIndex, bool blackhole) = 0;
};

// One datagram of a received batch.
struct UdpDatagram {
  std::span<uint8_t> buffer;  // the caller's space; a longer datagram is dropped, not cut
  size_t size = 0;            // the bytes received
  // Nonzero where the platform coalesced datagrams of one source (UDP GRO): the buffer holds
  // several back to back, each of this size but the last, which may be shorter.
  size_t segmentSize = 0;
  IpAddress from;
  uint16_t fromPort = 0;
};

// One datagram of a batch to send.
struct UdpOutgoing {
  IpAddress to;
  uint16_t port = 0;
  std::span<const uint8_t> bytes;
};

class UdpSocketLayer : public SocketBinder {
 public:
  // Opens both sockets on `port` (0: any); the port bound. Closing happens on destruction.
  virtual Result<uint16_t> open(uint16_t port) = 0;
  // Marks the datagrams of both sockets for policy routing (Linux's SO_MARK; 0 clears it), now and
  // after open. Hosts without marks take any value and do nothing with it.
  virtual Error setMark(uint32_t /*mark*/) { return {}; }
  // Sends one datagram from the socket of the destination's family; a blackholed family drops
  // it. Safe to call from several threads at once.
  virtual Error send(const IpAddress& to, uint16_t port, std::span<const uint8_t> datagram) = 0;
  // Sends the datagrams in order with as few system calls as the platform allows; a datagram
  // that cannot leave is dropped, as a lost one would be.
  virtual void sendBatch(std::span<const UdpOutgoing> batch) = 0;
  // Waits for datagrams on the socket of `family` and fills `batch` from the front: the number
  // filled, 0 once `stop` is requested, an error when that family has no open socket. One
  // receiver per family at a time. Where every buffer of the batch holds 64 KiB, datagrams that
  // arrive from then on may come coalesced (see UdpDatagram::segmentSize).
  virtual Result<size_t> receive(IpFamily family, std::span<UdpDatagram> batch,
                                 std::stop_token stop) = 0;
};

class UdpStack {
 public:
  virtual ~UdpStack() = default;
  // A layer with no socket open yet.
  virtual std::unique_ptr<UdpSocketLayer> createSocketLayer() = 0;
};

}  // namespace hl
