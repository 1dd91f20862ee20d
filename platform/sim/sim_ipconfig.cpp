// The simulated machine's interface configuration: per-family IP interfaces, unicast addresses,
// routes and DNS settings, with interface-change notifications.
#include <algorithm>

#include "base/queue.h"
#include "base/task.h"
#include "platform/sim/sim_network.h"

namespace hl {
namespace {

bool ofFamily(const IpAddress& address, uint16_t family) {
  // kAfUnspec matches both families. Otherwise kAfInet selects IPv4 and any other value selects
  // IPv6.
  return family == kAfUnspec || address.isV4() == (family == kAfInet);
}

const char* familyName(uint16_t family) { return family == kAfInet ? "ipv4" : "ipv6"; }

}  // namespace

// One NotifyIpInterfaceChange registration: its own task delivers the notifications in order;
// destroying it waits for a handler call that is running.
class SimNetwork::InterfaceRegistration final : public ChangeRegistration {
 public:
  // The task starts before the network knows this registration, which is harmless because its
  // queue is empty until notifyIpInterfaceChange adds it to the list.
  InterfaceRegistration(SimNetwork& network, uint16_t family, InterfaceChangeHandler handler)
      : network_(network), family_(family), handler_(std::move(handler)) {
    task_ = startTask("interface change notification", [this](std::stop_token stop) {
      while (auto event = events_.pop(stop)) {
        // Once unregistered, what is still queued is dropped, as Windows drops it.
        if (stop.stop_requested()) break;
        // The handler runs on this task without the network's mutex, so it can call back into
        // SimNetwork, for instance to read the changed row.
        runGuarded("interface change handler", [&] { handler_(event->first, event->second); });
      }
    });
  }

  ~InterfaceRegistration() override {
    // Unregistering comes first: it takes the network's mutex, so once it returns no post can
    // reach this object. The caller must therefore not hold that mutex, and the handler must not
    // destroy its own registration, since a thread cannot join itself.
    network_.unregisterInterface(this);
    task_.request_stop();
    task_.join();
  }

  // Called with the network's mutex held; never blocks.
  void post(const IpInterfaceRow& row, MibNotificationType type) {
    if (family_ == kAfUnspec || family_ == row.family) (void)events_.tryPush({row, type});
  }

 private:
  SimNetwork& network_;
  const uint16_t family_;
  InterfaceChangeHandler handler_;
  // The capacity is SIZE_MAX, so in practice a slow handler lets the queue grow instead of losing
  // notifications or holding up the network.
  BoundedQueue<std::pair<IpInterfaceRow, MibNotificationType>> events_{SIZE_MAX};
  // Declared last, after the queue and handler the task uses, so those are constructed before it
  // and destroyed after it.
  std::jthread task_;
};

void SimNetwork::addIpInterface(uint64_t luid, uint16_t family) {
  std::lock_guard lock(mutex_);
  const SimAdapter* adapter = findLocked(luid);
  // An unknown adapter or an interface that already exists leaves everything as it is and sends no
  // notification.
  if (adapter == nullptr || ipInterfaceLocked(luid, family) != nullptr) return;
  IpInterfaceRow row;
  row.family = family;
  row.interfaceLuid = luid;
  row.interfaceIndex = adapter->index;
  // MTU and metric are copied from the adapter at this moment; a later setLinkMtu changes the
  // adapter but not this row.
  row.nlMtu = adapter->mtu;
  row.metric = family == kAfInet ? adapter->ipv4Metric : adapter->ipv6Metric;
  row.routerDiscoveryBehavior = family == kAfInet ? 2 : 1;
  ipInterfaces_.push_back(row);
  notifyInterfaceLocked(row, MibNotificationType::kAddInstance);
}

void SimNetwork::removeIpInterface(uint64_t luid, uint16_t family) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(ipInterfaces_.begin(), ipInterfaces_.end(), [&](const IpInterfaceRow& r) {
    return r.interfaceLuid == luid && r.family == family;
  });
  if (it == ipInterfaces_.end()) return;
  // The row is copied because the final notification still needs it after the erase.
  const IpInterfaceRow row = *it;
  ipInterfaces_.erase(it);
  // Addresses go without a notification; only the routes and the interface itself are announced.
  std::erase_if(addresses_, [&](const Address& a) {
    return a.luid == luid && ofFamily(a.prefix.address, family);
  });
  // An explicit loop rather than erase_if, because a route must be announced while it still
  // exists, and erase then gives the iterator to go on with.
  for (auto route = routes_.begin(); route != routes_.end();) {
    if (route->interfaceLuid != luid || !ofFamily(route->destination.address, family)) {
      ++route;
      continue;
    }
    notifyLocked(*route, MibNotificationType::kDeleteInstance);
    route = routes_.erase(route);
  }
  dns_.erase({luid, family});
  // Posted last, when addresses, routes and DNS settings of this family are gone. The mutex is
  // held throughout, so a handler that queries the network sees the finished removal.
  notifyInterfaceLocked(row, MibNotificationType::kDeleteInstance);
}

// Returns a copy for inspection. Unlike getIpInterfaceEntry it consults no fault and does not
// count as a call of the simulated API.
std::optional<IpInterfaceRow> SimNetwork::ipInterface(uint64_t luid, uint16_t family) const {
  std::lock_guard lock(mutex_);
  for (const IpInterfaceRow& row : ipInterfaces_) {
    if (row.interfaceLuid == luid && row.family == family) return row;
  }
  return std::nullopt;
}

void SimNetwork::setAutoIpInterfaces(bool on) {
  std::lock_guard lock(mutex_);
  autoIpInterfaces_ = on;
}

bool SimNetwork::autoIpInterfaces() const {
  std::lock_guard lock(mutex_);
  return autoIpInterfaces_;
}

// When off, setInterfaceDnsSettings fails with kProcNotFound, as if the function were absent,
// while setDnsServersThroughNetsh keeps working, so a test can exercise a fallback.
void SimNetwork::setDnsSettingsAvailable(bool available) {
  std::lock_guard lock(mutex_);
  dnsSettingsAvailable_ = available;
}

SimNetwork::DnsState SimNetwork::dns(uint64_t luid, uint16_t family) const {
  std::lock_guard lock(mutex_);
  auto it = dns_.find({luid, family});
  // Settings that were never made read the same as settings that were cleared: an empty DnsState.
  return it == dns_.end() ? DnsState{} : it->second;
}

// The pointer leads into ipInterfaces_, so it is valid only while the mutex is held and until a
// row is added or removed.
IpInterfaceRow* SimNetwork::ipInterfaceLocked(uint64_t luid, uint16_t family) {
  for (IpInterfaceRow& row : ipInterfaces_) {
    if (row.interfaceLuid == luid && row.family == family) return &row;
  }
  return nullptr;
}

// Posting under the mutex gives the registrations the same order of changes and keeps the list
// from changing during the loop.
void SimNetwork::notifyInterfaceLocked(const IpInterfaceRow& row, MibNotificationType type) {
  for (InterfaceRegistration* registration : interfaceRegistrations_) registration->post(row, type);
}

void SimNetwork::unregisterInterface(InterfaceRegistration* registration) {
  std::lock_guard lock(mutex_);
  std::erase(interfaceRegistrations_, registration);
}

Result<IpInterfaceRow> SimNetwork::getIpInterfaceEntry(uint16_t family, uint64_t luid) {
  // The fault is consulted before the lookup, so the call is counted even when the row turns out
  // not to exist. The other simulated API calls here follow the same order.
  if (auto code = faults_.onCall("GetIpInterfaceEntry")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  const IpInterfaceRow* row = ipInterfaceLocked(luid, family);
  if (row == nullptr) return Error::system(win::kNotFound);
  return *row;
}

// Replaces the whole row, not just the fields that differ, so a caller should start from the row
// getIpInterfaceEntry returned. A kParameter notification goes out even when the new row equals
// the old one.
Error SimNetwork::setIpInterfaceEntry(const IpInterfaceRow& row) {
  if (auto code = faults_.onCall("SetIpInterfaceEntry")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  IpInterfaceRow* current = ipInterfaceLocked(row.interfaceLuid, row.family);
  if (current == nullptr) return Error::system(win::kNotFound);
  *current = row;
  notifyInterfaceLocked(row, MibNotificationType::kParameter);
  return {};
}

Result<std::unique_ptr<ChangeRegistration>> SimNetwork::notifyIpInterfaceChange(
    uint16_t family, InterfaceChangeHandler handler) {
  if (auto code = faults_.onCall("NotifyIpInterfaceChange")) return Error::system(*code);
  // Created before the lock is taken: should push_back throw, the lock is released first, and the
  // registration's destructor can then take the mutex to unregister. Existing interfaces are not
  // replayed; the handler hears only of later changes.
  auto registration = std::make_unique<InterfaceRegistration>(*this, family, std::move(handler));
  std::lock_guard lock(mutex_);
  interfaceRegistrations_.push_back(registration.get());
  return std::unique_ptr<ChangeRegistration>(std::move(registration));
}

Result<std::vector<UnicastAddressRow>> SimNetwork::getUnicastIpAddressTable(uint16_t family) {
  if (auto code = faults_.onCall("GetUnicastIpAddressTable")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  std::vector<UnicastAddressRow> rows;
  for (const Address& a : addresses_) {
    if (ofFamily(a.prefix.address, family)) rows.push_back({a.luid, a.prefix});
  }
  return rows;
}

Error SimNetwork::createUnicastIpAddressEntry(const UnicastAddressRow& row) {
  if (auto code = faults_.onCall("CreateUnicastIpAddressEntry")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  const uint16_t family = row.address.address.isV4() ? kAfInet : kAfInet6;
  // An address needs an IP interface of its own family on the adapter; the adapter alone is not
  // enough.
  if (ipInterfaceLocked(row.interfaceLuid, family) == nullptr) return Error::system(win::kNotFound);
  for (const Address& a : addresses_) {
    if (a.prefix.address == row.address.address) return Error::system(win::kObjectAlreadyExists);
  }
  addresses_.push_back({row.interfaceLuid, row.address});
  return {};
}

Error SimNetwork::deleteUnicastIpAddressEntry(const UnicastAddressRow& row) {
  if (auto code = faults_.onCall("DeleteUnicastIpAddressEntry")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  const auto erased = std::erase_if(addresses_, [&](const Address& a) {
    return a.luid == row.interfaceLuid && a.prefix.address == row.address.address;
  });
  return erased > 0 ? Error() : Error::system(win::kNotFound);
}

Result<std::vector<RouteRow>> SimNetwork::getIpForwardTable2(uint16_t family) {
  if (auto code = faults_.onCall("GetIpForwardTable2")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  std::vector<RouteRow> rows;
  for (const RouteRow& route : routes_) {
    if (ofFamily(route.destination.address, family)) rows.push_back(route);
  }
  return rows;
}

Error SimNetwork::createIpForwardEntry2(const RouteRow& row) {
  if (auto code = faults_.onCall("CreateIpForwardEntry2")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  const uint16_t family = row.destination.address.isV4() ? kAfInet : kAfInet6;
  const IpInterfaceRow* ipInterface = ipInterfaceLocked(row.interfaceLuid, family);
  if (ipInterface == nullptr) return Error::system(win::kNotFound);
  for (const RouteRow& route : routes_) {
    // Interface, destination and next hop together identify a route. A row that differs only in
    // other fields is a duplicate, while the same destination through another next hop is a second
    // route.
    if (route.interfaceLuid == row.interfaceLuid && route.destination == row.destination &&
        route.nextHop == row.nextHop) {
      return Error::system(win::kObjectAlreadyExists);
    }
  }
  RouteRow added = row;
  // The index comes from the IP interface, so the LUID decides and whatever index the caller
  // filled in is overwritten, both in the table and in the notification.
  added.interfaceIndex = ipInterface->interfaceIndex;
  routes_.push_back(added);
  notifyLocked(added, MibNotificationType::kAddInstance);
  return {};
}

Error SimNetwork::deleteIpForwardEntry2(const RouteRow& row) {
  if (auto code = faults_.onCall("DeleteIpForwardEntry2")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  auto it = std::find_if(routes_.begin(), routes_.end(), [&](const RouteRow& route) {
    return route.interfaceLuid == row.interfaceLuid && route.destination == row.destination &&
           route.nextHop == row.nextHop;
  });
  if (it == routes_.end()) return Error::system(win::kNotFound);
  // Announced before the erase, which would leave the iterator dangling.
  notifyLocked(*it, MibNotificationType::kDeleteInstance);
  routes_.erase(it);
  return {};
}

Error SimNetwork::setInterfaceDnsSettings(uint64_t luid, uint16_t family,
                                          const std::string& nameServers,
                                          const std::string& searchList) {
  if (auto code = faults_.onCall("SetInterfaceDnsSettings")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  if (!dnsSettingsAvailable_) return Error::system(win::kProcNotFound);
  // Only the adapter has to exist, not an IP interface of this family. Both strings are replaced,
  // so an empty one clears its setting; the domain is left alone.
  if (findLocked(luid) == nullptr) return Error::system(win::kNotFound);
  DnsState& state = dns_[{luid, family}];
  state.servers = nameServers;
  state.searchList = searchList;
  return {};
}

Error SimNetwork::setDnsServersThroughNetsh(uint64_t luid, uint16_t family,
                                            const std::vector<IpAddress>& servers) {
  if (auto code = faults_.onCall("netsh")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  if (findLocked(luid) == nullptr) return Error::system(win::kNotFound);
  std::string joined;
  for (const IpAddress& server : servers) joined += (joined.empty() ? "" : ",") + server.text();
  dns_[{luid, family}].servers = joined;
  return {};
}

Error SimNetwork::setInterfaceDomain(uint64_t luid, const std::string& domain) {
  if (auto code = faults_.onCall("RegSetValueEx")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  if (findLocked(luid) == nullptr) return Error::system(win::kNotFound);
  // The domain belongs to the adapter as a whole, so it is stored under both families, creating
  // entries where there were none.
  for (uint16_t family : {kAfInet, kAfInet6}) dns_[{luid, family}].domain = domain;
  return {};
}

// Appends to out and takes no lock itself, so the caller must hold the mutex.
void SimNetwork::ipConfigText(std::string& out, uint64_t luid) const {
  for (const IpInterfaceRow& row : ipInterfaces_) {
    if (row.interfaceLuid != luid) continue;
    out += std::string("  ") + familyName(row.family) + " interface mtu " +
           std::to_string(row.nlMtu) + " metric " +
           (row.useAutomaticMetric ? "automatic" : std::to_string(row.metric)) +
           " router-discovery " + std::to_string(row.routerDiscoveryBehavior) + " dad " +
           std::to_string(row.dadTransmits) + (row.forwardingEnabled ? " forwarding" : "") +
           (row.weakHostSend ? " weak-host-send" : "") + "\n";
  }
  for (uint16_t family : {kAfInet, kAfInet6}) {
    auto it = dns_.find({luid, family});
    if (it == dns_.end()) continue;
    const DnsState& state = it->second;
    // An entry whose fields are all empty prints nothing, so cleared settings look like settings
    // never made.
    if (state.servers.empty() && state.searchList.empty() && state.domain.empty()) continue;
    out += std::string("  ") + familyName(family) + " dns [" + state.servers + "] search [" +
           state.searchList + "]" + (state.domain.empty() ? "" : " domain " + state.domain) + "\n";
  }
}

}  // namespace hl
