// One family's UDP socket with the way its datagrams move: registered I/O where the system offers
// it, overlapped I/O where it does not. Both behave the same towards the socket layer.
#pragma once

#include <winsock2.h>

#include <span>
#include <stop_token>

#include "base/error.h"
#include "platform/udp.h"

namespace hl {

// Receives are posted ahead into the channel's own buffers, so that datagrams wait there between
// the receiver's calls; a receive copies them out into the caller's.
inline constexpr size_t kPostedReceives = 64;
// Room for any UDP payload, and for a coalesced run up to the size of an IP packet.
inline constexpr size_t kDatagramSlot = 0x10000;

class DatagramChannel {
 public:
  virtual ~DatagramChannel() = default;
  // As UdpSocketLayer::receive for this channel's family. After a socket error, every later call
  // returns that error.
  virtual Result<size_t> receive(std::span<UdpDatagram> batch, std::stop_token stop) = 0;
  // Sends the datagrams in order; one that cannot leave is dropped, as a lost one would be. The
  // first failure, if any. Safe from several threads at once.
  virtual Error send(std::span<const UdpOutgoing> batch) = 0;
  virtual SOCKET socket() const = 0;
};

}  // namespace hl
