// The engine's UDP side: one socket layer at a time on the configured port, its receiver tasks,
// and the interface bindings the default-route monitor asks for, which outlive a move of the
// sockets to another port.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/shared_mutex.h"
#include "engine/endpoint.h"
#include "platform/udp.h"

namespace hl::engine {

class EngineSockets final : public SocketBinder {
 public:
  // Called on a receiver task with the datagrams received together; they are valid only during
  // the call.
  using Receiver = std::function<void(std::span<const UdpDatagram> datagrams)>;

  EngineSockets(UdpStack& udp, Receiver receiver);
  ~EngineSockets() override;  // close()
  EngineSockets(const EngineSockets&) = delete;
  EngineSockets& operator=(const EngineSockets&) = delete;

  // Listens on `port` (0: any) and receives. Sockets already open move to the new port, unless
  // it is the port asked for last or the one they hold; when the new port cannot be had, the old
  // sockets stay and the error is returned.
  Error listen(uint16_t port);
  // The port the sockets hold; nullopt before listening.
  std::optional<uint16_t> boundPort() const;
  // A datagram that cannot leave is dropped, like any lost datagram.
  void send(const Endpoint& to, std::span<const uint8_t> datagram);
  void sendBatch(std::span<const UdpOutgoing> batch);
  Error bindToInterface(IpFamily family, uint32_t interfaceIndex, bool blackhole) override;
  // Marks the sockets' datagrams (0: none), now and after every move; a mark the open sockets
  // refuse is not taken.
  Error setMark(uint32_t mark);
  uint32_t mark() const;
  // Stops the receivers and closes the sockets for good: later listens fail. Idempotent.
  void close();

 private:
  struct Binding {
    uint32_t interfaceIndex = 0;
    bool blackhole = false;
  };

  void startReceivers(UdpSocketLayer& layer);
  void stopReceivers();
  void receiveLoop(UdpSocketLayer& layer, IpFamily family, std::stop_token stop);

  UdpStack& udp_;
  const Receiver receiver_;
  std::mutex listenMutex_;  // serialises listen and close; guards the two fields below
  std::vector<std::jthread> receivers_;
  bool closed_ = false;
  mutable SharedMutex mutex_;  // guards the fields below; senders hold it shared
  std::unique_ptr<UdpSocketLayer> layer_;
  std::optional<uint16_t> requested_;  // the port asked for last
  uint16_t bound_ = 0;
  std::array<std::optional<Binding>, 2> bindings_;  // IPv4, IPv6
  uint32_t mark_ = 0;
};

}  // namespace hl::engine
