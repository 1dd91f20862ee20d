// The IP Helper calls that configure an interface: its per-family IP interface row, unicast
// addresses, routes, DNS settings and the interface-change notification.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "platform/iphelper.h"

namespace hl {

// MIB_IPINTERFACE_ROW: the fields the system reads or writes.
struct IpInterfaceRow {
  uint16_t family = kAfInet;
  uint64_t interfaceLuid = 0;
  uint32_t interfaceIndex = 0;
  uint32_t nlMtu = 1500;
  bool useAutomaticMetric = true;
  uint32_t metric = 25;
  uint32_t routerDiscoveryBehavior = 2;  // 0 disabled, 1 enabled, 2 DHCP
  uint32_t dadTransmits = 1;
  bool managedAddressConfigurationSupported = true;
  bool otherStatefulConfigurationSupported = true;
  bool forwardingEnabled = false;
  bool weakHostSend = false;
  bool connected = true;
};

// MIB_UNICASTIPADDRESS_ROW: the address with its on-link prefix length.
struct UnicastAddressRow {
  uint64_t interfaceLuid = 0;
  IpPrefix address;
};

using InterfaceChangeHandler =
    std::function<void(const IpInterfaceRow& row, MibNotificationType type)>;

class IpConfig {
 public:
  virtual ~IpConfig() = default;

  // GetIpInterfaceEntry / SetIpInterfaceEntry: ERROR_NOT_FOUND when the adapter has no IP
  // interface of that family.
  virtual Result<IpInterfaceRow> getIpInterfaceEntry(uint16_t family, uint64_t luid) = 0;
  virtual Error setIpInterfaceEntry(const IpInterfaceRow& row) = 0;
  // NotifyIpInterfaceChange for `family` (kAfUnspec: both): every notification reaches the
  // handler in a task of its own, with a copy of the row.
  virtual Result<std::unique_ptr<ChangeRegistration>> notifyIpInterfaceChange(
      uint16_t family, InterfaceChangeHandler handler) = 0;

  virtual Result<std::vector<UnicastAddressRow>> getUnicastIpAddressTable(uint16_t family) = 0;
  // ERROR_OBJECT_ALREADY_EXISTS when another adapter holds the address.
  virtual Error createUnicastIpAddressEntry(const UnicastAddressRow& row) = 0;
  virtual Error deleteUnicastIpAddressEntry(const UnicastAddressRow& row) = 0;

  // GetIpForwardTable2: the routes in the order they were added.
  virtual Result<std::vector<RouteRow>> getIpForwardTable2(uint16_t family) = 0;
  virtual Error createIpForwardEntry2(const RouteRow& row) = 0;
  virtual Error deleteIpForwardEntry2(const RouteRow& row) = 0;

  // SetInterfaceDnsSettings (version 1, name servers and search list, the IPv6 flag for IPv6),
  // the lists joined with ",". ERROR_PROC_NOT_FOUND where the system lacks the call.
  virtual Error setInterfaceDnsSettings(uint64_t luid, uint16_t family,
                                        const std::string& nameServers,
                                        const std::string& searchList) = 0;
  // The older way: the family's servers through the system's network shell, and the adapter's DNS
  // domain in its TCP/IP registry settings.
  virtual Error setDnsServersThroughNetsh(uint64_t luid, uint16_t family,
                                         const std::vector<IpAddress>& servers) = 0;
  virtual Error setInterfaceDomain(uint64_t luid, const std::string& domain) = 0;
};

}  // namespace hl
