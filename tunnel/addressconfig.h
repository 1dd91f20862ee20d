// Giving the tunnel adapter its addresses, routes, interface metric and MTU, and DNS settings,
// one address family at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/ipconfig.h"
#include "platform/iphelper.h"
#include "tunnelconf/config.h"
#include "tunnelconf/resolve.h"
#include "tunnelconf/variant.h"

namespace hl {

namespace engine {
class TunDevice;
}

class AddressConfigurator {
 public:
  AddressConfigurator(Variant variant, IpHelper& ipHelper, IpConfig& ipConfig, Clock& clock,
                      Log& log, BootTimeStart& bootTimeStart);

  // hushlink passes its TUN device (the LUID and the engine's MTU come from it); corelink the
  // adapter's LUID and no device.
  Error configureInterface(uint16_t family, const TunnelConfig& config, uint64_t luid,
                           engine::TunDevice* tun);

  // Deletes the tunnel's addresses from adapters that are not up, so that they can be assigned.
  void cleanupAddressesOnDisconnectedInterfaces(uint16_t family,
                                                const std::vector<IpPrefix>& addresses);

  // The operations the configuration is made of, also used to take it down again.
  Error replaceAddresses(uint16_t family, uint64_t luid, const std::vector<IpPrefix>& addresses);
  Error replaceRoutes(uint16_t family, uint64_t luid, const std::vector<RouteRow>& routes);
  Error setDns(uint16_t family, uint64_t luid, const std::vector<IpAddress>& servers,
               const std::vector<std::string>& domains);

 private:
  Error configureHushlink(uint16_t family, const TunnelConfig& config, uint64_t luid,
                          engine::TunDevice* tun);
  Error configureCorelink(uint16_t family, const TunnelConfig& config, uint64_t luid);
  struct Attempt {
    Error error;
    bool again = false;  // ERROR_NOT_FOUND while retrying: try once more
  };
  // One attempt of corelink's configuration; `retrying` tells whether ERROR_NOT_FOUND may be
  // retried, in which case it comes back unwrapped with `again` set.
  Attempt corelinkAttempt(uint16_t family, const TunnelConfig& config, uint64_t luid,
                          bool retrying);
  // Replaces the addresses, cleaning up stale ones and trying once more when another adapter
  // holds one of them.
  Error assignAddresses(uint16_t family, uint64_t luid, const std::vector<IpPrefix>& addresses);

  const Variant variant_;
  IpHelper& ipHelper_;
  IpConfig& ipConfig_;
  Clock& clock_;
  Log& log_;
  BootTimeStart& bootTimeStart_;
};

}  // namespace hl
