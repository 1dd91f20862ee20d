// hushlink's engine device: the TUN device, the UDP socket layer and the configuration, with the
// control connections it serves.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "engine/device.h"
#include "engine/tun_device.h"
#include "platform/byte_stream.h"
#include "platform/udp.h"

namespace hl::engine {

class TunnelEngine {
 public:
  TunnelEngine(std::unique_ptr<TunDevice> tun, std::unique_ptr<UdpSocketLayer> sockets);
  // Closes the device if close() was not called.
  ~TunnelEngine();
  TunnelEngine(const TunnelEngine&) = delete;
  TunnelEngine& operator=(const TunnelEngine&) = delete;

  // The set operation on a whole configuration text, as one transaction.
  Error ipcSet(std::string_view text);
  // Opens the sockets on the configured listen port.
  Error up();
  // Serves the connection on a task of its own until the client closes it or the device closes.
  void serveConnection(std::unique_ptr<ByteStream> connection);
  // Ends every control connection (joining their tasks), closes the sockets and the TUN device.
  // Idempotent.
  void close();

  SocketBinder& binder() { return *sockets_; }
  TunDevice& tun() { return *tun_; }
  Device& configuration() { return device_; }

 private:
  struct Connection {
    std::shared_ptr<ByteStream> stream;
    std::shared_ptr<std::atomic<bool>> done;  // set by the task as it ends
    std::jthread task;
  };
  // Drops the connections whose task has ended.
  void reapFinishedLocked();

  Device device_;
  std::unique_ptr<TunDevice> tun_;
  std::unique_ptr<UdpSocketLayer> sockets_;
  std::mutex mutex_;  // guards connections_ and closed_
  std::list<Connection> connections_;
  bool closed_ = false;
};

}  // namespace hl::engine
