// The simulated machine's network state behind the IP Helper port: adapters, unicast addresses,
// routes and neighbours, with route-change notifications delivered on a task per registration.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/ipconfig.h"
#include "platform/iphelper.h"
#include "platform/sim/sim_faults.h"

namespace hl {

struct SimAdapter {
  uint32_t index = 0;  // 0: the next free index
  uint64_t luid = 0;   // 0: derived from the type and index
  std::string name;    // braced GUID text; empty: derived from the index
  std::u16string alias;
  std::u16string description;
  uint32_t type = if_type::kEthernet;
  OperStatus status = OperStatus::kUp;
  uint32_t mtu = 1500;
  std::array<uint8_t, 6> mac{};
  uint32_t ipv4Metric = 25;
  uint32_t ipv6Metric = 25;
  bool ndisBound = true;  // listed by the packet filter driver
};

class SimNetwork final : public IpHelper, public IpConfig {
 public:
  SimNetwork() = default;
  SimNetwork(const SimNetwork&) = delete;
  SimNetwork& operator=(const SimNetwork&) = delete;

  // The default machine: one Ethernet adapter with IPv4 and IPv6 default routes, MTU 1500; with
  // `index`, at that interface index (0: the next free one), and without the IPv6 default route
  // when `ipv6DefaultRoute` is false.
  void addDefaultEthernet(uint32_t index = 0, bool ipv6DefaultRoute = true);

  // Adds an adapter and returns it with its index, LUID and name filled in.
  SimAdapter addAdapter(SimAdapter adapter);
  // Removes an adapter with its addresses, routes and neighbours.
  void removeAdapter(uint64_t luid);
  void setOperStatus(uint64_t luid, OperStatus status);
  // The adapter's link MTU as GetIfEntry2 reports it; its IP interfaces keep their own.
  void setLinkMtu(uint64_t luid, uint32_t mtu);
  void addAddress(uint64_t luid, const IpPrefix& address);
  // Adds a route (raising an add notification); the interface index is taken from the LUID.
  void addRoute(RouteRow route);
  // Removes the routes of `luid` to `destination` (raising delete notifications).
  void removeRoute(uint64_t luid, const IpPrefix& destination);
  void setNeighbour(uint64_t luid, const IpAddress& address, const std::array<uint8_t, 6>& mac);

  std::vector<SimAdapter> adapters() const;
  std::optional<SimAdapter> adapter(uint64_t luid) const;
  // Bumped by every adapter added or removed.
  uint64_t adapterGeneration() const;
  // Blocks until adapterGeneration() differs from `seen` (true) or `stop` is requested.
  bool waitAdapterChange(uint64_t seen, std::stop_token stop);

  // While held, route-change notifications wait; releasing delivers them in order. Lets a test
  // make a change of several rows that no handler sees half done.
  void holdNotifications(bool hold);
  // Blocks until every route-change notification raised so far has been handled or dropped.
  void awaitNotifications();
  // Route-change and interface-change registrations that are still in place.
  size_t changeRegistrations() const;

  // The adapter's IP interface of `family` appears (an add notification) or goes away (a delete
  // notification; the family's addresses and routes on the adapter go with it).
  void addIpInterface(uint64_t luid, uint16_t family);
  void removeIpInterface(uint64_t luid, uint16_t family);
  std::optional<IpInterfaceRow> ipInterface(uint64_t luid, uint16_t family) const;
  // Whether the drivers' adapters get their IP interfaces by themselves (the default) or only
  // when a test adds them.
  void setAutoIpInterfaces(bool on);
  bool autoIpInterfaces() const;
  // Whether the system has SetInterfaceDnsSettings (the default); without it DNS goes the older
  // way, through the network shell and the registry.
  void setDnsSettingsAvailable(bool available);
  struct DnsState {
    std::string servers;     // as set: comma-separated
    std::string searchList;  // SetInterfaceDnsSettings only
    std::string domain;      // the older way only
  };
  DnsState dns(uint64_t luid, uint16_t family) const;

  SimFaults& faults() { return faults_; }
  // The whole state as canonical text, one adapter block after another in index order.
  std::string text() const;

  // IpHelper
  uint32_t getAdaptersAddresses(uint16_t family, uint32_t flags,
                                std::vector<AdapterAddresses>& adapters, uint32_t& size) override;
  Result<IfRow> getIfEntry2(uint64_t luid) override;
  Result<uint32_t> getBestInterfaceEx(const IpAddress& destination) override;
  Result<BestRoute> getBestRoute2(uint64_t interfaceLuid, uint32_t interfaceIndex,
                                  const std::optional<IpAddress>& source,
                                  const IpAddress& destination, uint32_t sortOptions) override;
  uint32_t resolveIpNetEntry2(NeighbourRow& row, const std::optional<IpAddress>& source) override;
  Result<std::unique_ptr<ChangeRegistration>> notifyRouteChange2(uint16_t family,
                                                                 RouteChangeHandler handler,
                                                                 bool initialNotification) override;

  // IpConfig
  Result<IpInterfaceRow> getIpInterfaceEntry(uint16_t family, uint64_t luid) override;
  Error setIpInterfaceEntry(const IpInterfaceRow& row) override;
  Result<std::unique_ptr<ChangeRegistration>> notifyIpInterfaceChange(
      uint16_t family, InterfaceChangeHandler handler) override;
  Result<std::vector<UnicastAddressRow>> getUnicastIpAddressTable(uint16_t family) override;
  Error createUnicastIpAddressEntry(const UnicastAddressRow& row) override;
  Error deleteUnicastIpAddressEntry(const UnicastAddressRow& row) override;
  Result<std::vector<RouteRow>> getIpForwardTable2(uint16_t family) override;
  Error createIpForwardEntry2(const RouteRow& row) override;
  Error deleteIpForwardEntry2(const RouteRow& row) override;
  Error setInterfaceDnsSettings(uint64_t luid, uint16_t family, const std::string& nameServers,
                                const std::string& searchList) override;
  Error setDnsServersThroughNetsh(uint64_t luid, uint16_t family,
                                 const std::vector<IpAddress>& servers) override;
  Error setInterfaceDomain(uint64_t luid, const std::string& domain) override;

 private:
  class RouteRegistration;
  class InterfaceRegistration;
  struct Neighbour {
    uint64_t luid;
    IpAddress address;
    std::array<uint8_t, 6> mac;
  };
  struct Address {
    uint64_t luid;
    IpPrefix prefix;
  };

  const SimAdapter* findLocked(uint64_t luid) const;
  std::optional<IpAddress> sourceLocked(uint64_t luid, const IpAddress& destination) const;
  std::optional<BestRoute> bestRouteLocked(uint64_t luid, uint32_t index,
                                           const IpAddress& destination) const;
  void notifyLocked(const RouteRow& row, MibNotificationType type);
  void unregister(RouteRegistration* registration);
  IpInterfaceRow* ipInterfaceLocked(uint64_t luid, uint16_t family);
  void notifyInterfaceLocked(const IpInterfaceRow& row, MibNotificationType type);
  void unregisterInterface(InterfaceRegistration* registration);
  void ipConfigText(std::string& out, uint64_t luid) const;
  void handled(size_t count);

  mutable std::mutex mutex_;  // guards every field below
  std::condition_variable_any adaptersChanged_;
  std::vector<SimAdapter> adapters_;
  std::vector<Address> addresses_;
  std::vector<RouteRow> routes_;
  std::vector<Neighbour> neighbours_;
  std::vector<RouteRegistration*> registrations_;
  std::vector<IpInterfaceRow> ipInterfaces_;
  std::vector<InterfaceRegistration*> interfaceRegistrations_;
  std::map<std::pair<uint64_t, uint16_t>, DnsState> dns_;
  bool autoIpInterfaces_ = true;
  bool dnsSettingsAvailable_ = true;
  std::condition_variable_any notificationsHandled_;
  size_t undelivered_ = 0;  // notifications posted and not yet handled or dropped
  bool held_ = false;
  std::vector<std::pair<RouteRow, MibNotificationType>> heldNotifications_;
  uint64_t adapterGeneration_ = 0;
  uint32_t nextIndex_ = 1;
  SimFaults faults_;
};

}  // namespace hl
