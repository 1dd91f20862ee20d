// What follows the engine device's configuration: the data plane takes each new configuration
// and supplies the live values a get reports.
#pragma once

#include <optional>

#include "base/error.h"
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
  // Runs with the device's lock held for the configuration a set would make, so it sees the
  // sets in order; an error refuses the set, and the configuration stays as it was.
  virtual Error configurationChanged(const DeviceConfig& config) = 0;
  // The peer's live state for a get; nullopt reports what the configuration holds.
  virtual std::optional<PeerStatus> peerStatus(const PublicKey& peer) const = 0;
  // The port the sockets hold, which a get reports; nullopt reports the configured one.
  virtual std::optional<uint16_t> boundPort() const = 0;
};

}  // namespace hl::engine
