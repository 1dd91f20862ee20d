// The IP Helper and interface-configuration ports over rtnetlink: links are adapters, the main
// routing table is the forward table, per-family IP interface rows come from the link and its
// /proc/sys/net settings, and notifications come from a route socket joined to the link, address
// and route groups. DNS goes through systemd-resolved's per-link settings where it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipconfig.h"
#include "platform/iphelper.h"

namespace hl {

struct NetlinkLink;  // a link as the kernel describes it

class NetlinkIpStack final : public IpHelper, public IpConfig {
 public:
  // The metric an interface with an automatic metric counts as. Windows derives it from the link
  // speed; Linux has no interface metric at all, so one fixed value stands for it.
  static constexpr uint32_t kAutomaticMetric = 25;
  // A route's kernel priority is this plus the row's metric plus its interface's metric: IPv6
  // turns priority 0 into 1024, so no route of ours may ask for 0.
  static constexpr uint32_t kPriorityBase = 1;
  // Room for a burst of changes (a whole routing table going away) before the kernel drops any.
  static constexpr int kNotificationBuffer = 1 << 20;

  // Where DNS settings cannot reach systemd-resolved, `warn` (when given) is told and the call
  // succeeds without them; without `warn` it fails. Change notifications queue in a buffer of
  // `notificationBuffer` bytes; what runs over it is made up for from the kernel's tables.
  explicit NetlinkIpStack(std::function<void(const std::string&)> warn = {},
                          int notificationBuffer = kNotificationBuffer)
      : warn_(std::move(warn)), notificationBuffer_(notificationBuffer) {}
  NetlinkIpStack(const NetlinkIpStack&) = delete;
  NetlinkIpStack& operator=(const NetlinkIpStack&) = delete;
  // Joins the tasks of registrations that were destroyed from inside their own handler. Every
  // registration must be gone before the stack.
  ~NetlinkIpStack() override;

  // IpHelper
  uint32_t getAdaptersAddresses(uint16_t family, uint32_t flags,
                                std::vector<AdapterAddresses>& adapters, uint32_t& size) override;
  Result<IfRow> getIfEntry2(uint64_t luid) override;
  Result<uint32_t> getBestInterfaceEx(const IpAddress& destination) override;
  // `source` and `sortOptions` are ignored: the source is the one the kernel would pick.
  Result<BestRoute> getBestRoute2(uint64_t interfaceLuid, uint32_t interfaceIndex,
                                  const std::optional<IpAddress>& source,
                                  const IpAddress& destination, uint32_t sortOptions) override;
  // Reads the neighbour cache only; it does not send a solicitation when the entry is missing.
  uint32_t resolveIpNetEntry2(NeighbourRow& row, const std::optional<IpAddress>& source) override;
  Result<std::unique_ptr<ChangeRegistration>> notifyRouteChange2(uint16_t family,
                                                                 RouteChangeHandler handler,
                                                                 bool initialNotification) override;

  // IpConfig
  Result<IpInterfaceRow> getIpInterfaceEntry(uint16_t family, uint64_t luid) override;
  // Writes the MTU (IPv4: the link's; IPv6: the family's own), forwarding and, for IPv6, DAD
  // transmits and router discovery; keeps the metric in memory and moves the interface's routes
  // to their new priority. Fields Linux has no setting for are ignored.
  Error setIpInterfaceEntry(const IpInterfaceRow& row) override;
  Result<std::unique_ptr<ChangeRegistration>> notifyIpInterfaceChange(
      uint16_t family, InterfaceChangeHandler handler) override;
  Result<std::vector<UnicastAddressRow>> getUnicastIpAddressTable(uint16_t family) override;
  Error createUnicastIpAddressEntry(const UnicastAddressRow& row) override;
  Error deleteUnicastIpAddressEntry(const UnicastAddressRow& row) override;
  // The main table's unicast routes, in the kernel's order.
  Result<std::vector<RouteRow>> getIpForwardTable2(uint16_t family) override;
  Error createIpForwardEntry2(const RouteRow& row) override;
  Error deleteIpForwardEntry2(const RouteRow& row) override;
  // The link's servers and search domains through `resolvectl` (both families share one list
  // there, so the stack keeps each family's part and sets the union). Fails with a text saying
  // per-interface DNS is unavailable where systemd-resolved does not run, unless there is nothing
  // to set. Never touches /etc/resolv.conf.
  Error setInterfaceDnsSettings(uint64_t luid, uint16_t family, const std::string& nameServers,
                                const std::string& searchList) override;
  Error setDnsServersThroughNetsh(uint64_t luid, uint16_t family,
                                  const std::vector<IpAddress>& servers) override;
  Error setInterfaceDomain(uint64_t luid, const std::string& domain) override;

 private:
  class Notifier;
  using Link = NetlinkLink;
  struct Metric {
    bool automatic = true;
    uint32_t value = kAutomaticMetric;
  };
  struct Dns {
    std::vector<std::string> servers[2];  // per family: IPv4, IPv6
    std::vector<std::string> search[2];
    std::string domain;
  };

  Result<Link> linkOf(uint64_t luid);
  Result<std::map<uint32_t, Link>> links();
  uint64_t luidOfIndex(uint32_t index, const std::map<uint32_t, Link>* known);
  Metric metricOf(uint64_t luid, uint16_t family);
  // A route's metric as its row shows it: its kernel priority less the base and its interface's
  // metric.
  uint32_t rowMetric(uint64_t luid, uint16_t family, uint32_t priority);
  Result<IpInterfaceRow> rowOf(const Link& link, uint16_t family);
  Error reprioritise(const Link& link, uint16_t family, uint32_t oldMetric, uint32_t newMetric);
  Error updateDns(uint64_t luid, const std::function<void(Dns&)>& change);
  void postInterfaceChange(const IpInterfaceRow& row);
  void adopt(std::jthread task);
  void forget(Notifier* notifier);

  const std::function<void(const std::string&)> warn_;
  const int notificationBuffer_;
  std::mutex dnsMutex_;  // serialises DNS updates: each sets the union of the families' lists
  std::mutex mutex_;     // guards every field below
  std::map<std::pair<uint64_t, uint16_t>, Metric> metrics_;
  std::map<uint32_t, uint32_t> ifTypes_;  // index -> ifType of links seen, for routes of links gone
  std::map<uint64_t, Dns> dns_;
  std::vector<Notifier*> interfaceNotifiers_;
  std::vector<std::jthread> orphans_;  // tasks of registrations destroyed by their own handler
};

}  // namespace hl
