// What follows the engine device's configuration: the data plane takes each new configuration
// and supplies the live values a get reports.
#pragma once

#include <optional>

#include "engine/device_config.h"

namespace hl::engine {

// A peer's state that changes with traffic rather than with sets.
struct PeerStatus {
  std::optional<Endpoint> endpoint;  // roams to where authenticated datagrams come from
  PeerCounters counters;
};

class DeviceObserver {
 public:
  virtual ~DeviceObserver() = default;
  // Runs after every applied set with the device's lock held, so it sees the sets in order.
  virtual void configurationChanged(const DeviceConfig& config) = 0;
  // The peer's live state for a get; nullopt reports what the configuration holds.
  virtual std::optional<PeerStatus> peerStatus(const PublicKey& peer) const = 0;
};

}  // namespace hl::engine
