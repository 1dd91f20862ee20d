// Stands for the host's stack behind a wintun.dll double's adapter: every packet the program sends
// into the adapter goes out of a UDP socket on loopback, and every datagram that comes to that
// socket is written into the adapter as a packet the stack routed there. A Linux test behind the
// socket plays the host.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/windows_doubles/wintun/wintun_double_api.h"

namespace wintun_relay {

// The double's packet exports the relay moves packets through.
struct AdapterSide {
  wintun_double::WritePacketFn write;
  wintun_double::ReadPacketFn read;
};

// One thread each way. Packets from the adapter go to whoever last sent a datagram to the socket
// (an empty one makes a host known); before any did, they are dropped, as by a stack with no
// listener.
class PacketRelay {
 public:
  // Starts Winsock, opens the socket on 127.0.0.1 at a port of the system's choice and starts the
  // threads. Null with `error` set when the socket cannot be had.
  static std::unique_ptr<PacketRelay> start(AdapterSide adapter, std::string& error);
  // Stops and joins the threads, then closes the socket.
  ~PacketRelay();
  PacketRelay(const PacketRelay&) = delete;
  PacketRelay& operator=(const PacketRelay&) = delete;

  uint16_t port() const { return port_; }

 private:
  PacketRelay(SOCKET socket, uint16_t port, AdapterSide adapter);
  void intoAdapter(std::stop_token stop);
  void outOfAdapter(std::stop_token stop);

  const SOCKET socket_;
  const uint16_t port_;
  const AdapterSide adapter_;
  std::mutex hostMutex_;
  sockaddr_in host_{};
  std::jthread toAdapter_, fromAdapter_;
};

}  // namespace wintun_relay
