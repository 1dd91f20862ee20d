// The engine's UDP socket layer: one socket per family, each bindable to an interface.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/ip.h"

namespace hl {

// The socket-binding side of the layer, which the default-route monitor drives.
class SocketBinder {
 public:
  virtual ~SocketBinder() = default;
  // Sends of `family` leave by the interface with `interfaceIndex` (0: the system's choice); with
  // `blackhole`, they are dropped. May be called at any time, from any thread.
  virtual Error bindToInterface(IpFamily family, uint32_t interfaceIndex, bool blackhole) = 0;
};

class UdpSocketLayer : public SocketBinder {
 public:
  // Opens both sockets on `port` (0: any); the port bound. Closing happens on destruction.
  virtual Result<uint16_t> open(uint16_t port) = 0;
};

class UdpStack {
 public:
  virtual ~UdpStack() = default;
  // A layer with no socket open yet.
  virtual std::unique_ptr<UdpSocketLayer> createSocketLayer() = 0;
};

}  // namespace hl
