// The interface watcher as the run sequence sees it: it is created before the adapter, told
// about the adapter with Configure, reports on two queues and takes everything down in Destroy.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/queue.h"
#include "platform/udp.h"
#include "tunnel/service_error.h"
#include "tunnelconf/config.h"

namespace hl {

namespace engine {
class TunDevice;
}
class WireGuardAdapter;

struct InterfaceWatcherError {
  ServiceError serviceError = 0;
  Error err;
};

// What Configure hands over: hushlink gives the binder and the TUN device, corelink the adapter
// and its LUID.
struct WatchedAdapter {
  const TunnelConfig* conf = nullptr;
  SocketBinder* binder = nullptr;
  engine::TunDevice* tun = nullptr;
  WireGuardAdapter* adapter = nullptr;
  uint64_t luid = 0;
};

class InterfaceWatcher {
 public:
  virtual ~InterfaceWatcher() = default;
  // Room for 2 events; the run's final wait is the only reader.
  virtual BoundedQueue<InterfaceWatcherError>& errors() = 0;
  // corelink: the address families configured so far (room for 4).
  virtual BoundedQueue<uint16_t>& started() = 0;
  virtual void Configure(const WatchedAdapter& adapter) = 0;
  virtual void Destroy() = 0;
};

}  // namespace hl
