/*
 * Keeps a network's adapters, addresses, routes and neighbours in memory and answers IP Helper
 * style queries from them. One mutex guards this state, and helpers whose names end in Locked
 * expect the caller to hold it. The query calls shown here ask the fault table first, so an
 * injected failure returns before any state is read. A route change runs through notifyLocked,
 * which either keeps it back or posts it to the registrations' queues; a task per registration
 * then calls the handler without the mutex. undelivered_ counts posted notifications until they
 * are handled, which is what awaitNotifications waits on.
 */
#include "platform/sim/sim_network.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/format.h"
#include "base/queue.h"
#include "base/task.h"
#include "base/utf.h"

namespace hl {
namespace {

bool prefixContains(const IpPrefix& prefix, const IpAddress& address) {
  if (prefix.address.family() != address.family()) return false;
  const uint8_t* a = prefix.address.bytes();
  const uint8_t* b = address.bytes();
  int bits = prefix.bits;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// Tests the top ten bits, fe80::/10, so fe80 to febf count. IPv4 addresses never count as
// link-local here.
bool isLinkLocal(const IpAddress& address) {
  return address.isV6() && address.bytes()[0] == 0xFE && (address.bytes()[1] & 0xC0) == 0x80;
}

std::string macText(const uint8_t* mac, size_t length) {
  std::string out;
  char digits[3];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(digits, sizeof digits, "%02X", mac[i]);
    out += digits;
  }
  return out;
}

// Bytes an entry takes in the adapter list, so the overflow protocol has a size to report.
uint32_t entrySize(const AdapterAddresses& entry) {
  // Narrow strings count one byte a character and UTF-16 strings two, each with its terminator. A
  // 38-character name, "Ethernet", a 28-character description and two addresses give 448 + 39 + 76
  // + 128 = 691.
  return static_cast<uint32_t>(448 + entry.adapterName.size() + 1 +
                               2 * (entry.friendlyName.size() + entry.description.size() + 2) +
                               64 * entry.unicastAddresses.size());
}

}  // namespace

// One NotifyRouteChange2 registration: its own task delivers the queued notifications.
class SimNetwork::RouteRegistration final : public ChangeRegistration {
 public:
  RouteRegistration(SimNetwork& network, uint16_t family, RouteChangeHandler handler)
      : network_(network), family_(family), handler_(std::move(handler)) {
    // Started in the constructor body, when the queue and the handler already exist, because the
    // task uses both at once.
    task_ = startTask("route change notification", [this](std::stop_token stop) { run(stop); });
  }

  // The order matters. Unregistering first means no further post can reach the queue, so after the
  // join its size is final and the leftovers are taken off the undelivered count exactly once. The
  // caller must not hold the network's mutex, and a handler must not destroy its own registration,
  // since the join would wait for the calling task itself.
  ~RouteRegistration() override {
    network_.unregister(this);
    task_.request_stop();
    task_.join();  // waits for a handler call that is running
    network_.handled(events_.size());
  }

  // Called with the network's mutex held; never blocks.
  void post(const std::optional<RouteRow>& row, MibNotificationType type) {
    // A notification without a row, the initial one, passes for each family; a row must match
    // unless the registration asked for kAfUnspec.
    if (row && family_ != kAfUnspec &&
        (family_ == kAfInet) != row->destination.address.isV4()) {
      return;
    }
    // Counting after the push is sound because the mutex is held: the task may pop the event at
    // once, but its handled(1) needs the same mutex and cannot subtract before this addition.
    if (events_.tryPush(Event{row, type})) ++network_.undelivered_;
  }

 private:
  struct Event {
    std::optional<RouteRow> row;
    MibNotificationType type;
  };

  void run(std::stop_token stop) {
    while (auto event = events_.pop(stop)) {
      // Once unregistered, what is still queued is dropped, as Windows drops it.
      if (!stop.stop_requested()) {
        // The row pointer refers to the event local to this loop, so it is valid only during the
        // handler call; it is null for the initial notification.
        runGuarded("route change handler",
                   [&] { handler_(event->row ? &*event->row : nullptr, event->type); });
      }
      // Reported after the handler has returned, so awaitNotifications also waits for the
      // handler's own work. A dropped event is reported too, or the count would never reach zero.
      network_.handled(1);
      if (stop.stop_requested()) break;
    }
  }

  SimNetwork& network_;
  const uint16_t family_;
  RouteChangeHandler handler_;
  // The capacity is unlimited in practice, so a slow handler neither makes post wait under the
  // mutex nor loses a notification.
  BoundedQueue<Event> events_{SIZE_MAX};
  std::jthread task_;
};

// The adapter comes first because the later steps need its LUID and addRoute copies its index into
// the row, which is why the rows pass 0 there. Each step locks for itself, so other threads can
// see a half-built adapter. Without the IPv6 default route the adapter still keeps its IPv6
// address.
void SimNetwork::addDefaultEthernet(uint32_t index, bool ipv6DefaultRoute) {
  SimAdapter ethernet;
  ethernet.index = index;
  ethernet.alias = u"Ethernet";
  ethernet.description = u"Intel(R) Ethernet Connection";
  ethernet.mac = {0x00, 0x15, 0x5D, 0x01, 0x02, 0x03};
  const uint64_t luid = addAdapter(ethernet).luid;
  addIpInterface(luid, kAfInet);
  addIpInterface(luid, kAfInet6);
  addAddress(luid, {*IpAddress::parseV4("192.168.1.10"), 24});
  addAddress(luid, {*IpAddress::parseV6("2001:db8:1::10", false), 64});
  addRoute({luid, 0, {*IpAddress::parseV4("0.0.0.0"), 0}, *IpAddress::parseV4("192.168.1.1"), 0});
  if (ipv6DefaultRoute) {
    addRoute(
        {luid, 0, {*IpAddress::parseV6("::", false), 0}, *IpAddress::parseV6("fe80::1", false), 0});
  }
  setNeighbour(luid, *IpAddress::parseV4("192.168.1.1"), {0x00, 0x15, 0x5D, 0xFE, 0x00, 0x01});
}

// Fills in the fields left at zero or empty and returns the completed copy; callers need that
// result, as their own argument is unchanged. Neither a given index nor a given LUID is checked
// for duplicates.
SimAdapter SimNetwork::addAdapter(SimAdapter adapter) {
  std::lock_guard lock(mutex_);
  if (adapter.index == 0) adapter.index = nextIndex_;
  // Keeps automatic indices above explicit ones: after an adapter at index 4, the next automatic
  // index is at least 5.
  nextIndex_ = std::max(nextIndex_, adapter.index + 1);
  if (adapter.luid == 0) {
    adapter.luid = (uint64_t{adapter.type} << 48) | (uint64_t{adapter.index} << 24);
  }
  if (adapter.name.empty()) {
    char name[40];
    // The text is 38 characters, so with its terminator it fits the 40 bytes.
    std::snprintf(name, sizeof name, "{%08X-0000-4000-8000-000000000000}", adapter.index);
    adapter.name = name;
  }
  adapters_.push_back(adapter);
  ++adapterGeneration_;
  adaptersChanged_.notify_all();
  return adapter;
}

// Removes whatever refers to the LUID along with the adapter. Interfaces and routes are walked by
// hand instead of with erase_if, because each removed row is announced, and that must happen
// before erase invalidates the iterator.
void SimNetwork::removeAdapter(uint64_t luid) {
  std::lock_guard lock(mutex_);
  std::erase_if(adapters_, [&](const SimAdapter& a) { return a.luid == luid; });
  std::erase_if(addresses_, [&](const Address& a) { return a.luid == luid; });
  std::erase_if(neighbours_, [&](const Neighbour& n) { return n.luid == luid; });
  for (auto it = ipInterfaces_.begin(); it != ipInterfaces_.end();) {
    if (it->interfaceLuid != luid) {
      ++it;
      continue;
    }
    notifyInterfaceLocked(*it, MibNotificationType::kDeleteInstance);
    it = ipInterfaces_.erase(it);
  }
  std::erase_if(dns_, [&](const auto& entry) { return entry.first.first == luid; });
  for (auto it = routes_.begin(); it != routes_.end();) {
    if (it->interfaceLuid != luid) {
      ++it;
      continue;
    }
    notifyLocked(*it, MibNotificationType::kDeleteInstance);
    it = routes_.erase(it);
  }
  ++adapterGeneration_;
  adaptersChanged_.notify_all();
}

// Routes over an adapter that is down stay in the table; bestRouteLocked passes over them until it
// is up again.
void SimNetwork::setOperStatus(uint64_t luid, OperStatus status) {
  std::lock_guard lock(mutex_);
  for (SimAdapter& a : adapters_) {
    if (a.luid == luid) a.status = status;
  }
}

void SimNetwork::addAddress(uint64_t luid, const IpPrefix& address) {
  std::lock_guard lock(mutex_);
  addresses_.push_back({luid, address});
}

void SimNetwork::addRoute(RouteRow route) {
  std::lock_guard lock(mutex_);
  // With an unknown LUID the row keeps the index the caller gave.
  if (const SimAdapter* a = findLocked(route.interfaceLuid)) route.interfaceIndex = a->index;
  routes_.push_back(route);
  notifyLocked(route, MibNotificationType::kAddInstance);
}

// The next hop is not compared, so all routes to this destination on the adapter go, with one
// notification for each.
void SimNetwork::removeRoute(uint64_t luid, const IpPrefix& destination) {
  std::lock_guard lock(mutex_);
  for (auto it = routes_.begin(); it != routes_.end();) {
    if (it->interfaceLuid != luid || !(it->destination == destination)) {
      ++it;
      continue;
    }
    notifyLocked(*it, MibNotificationType::kDeleteInstance);
    it = routes_.erase(it);
  }
}

void SimNetwork::setNeighbour(uint64_t luid, const IpAddress& address,
                              const std::array<uint8_t, 6>& mac) {
  std::lock_guard lock(mutex_);
  // Replaces an older entry; resolveIpNetEntry2 takes the first match, so a plain append would
  // leave the old MAC in effect.
  std::erase_if(neighbours_,
                [&](const Neighbour& n) { return n.luid == luid && n.address == address; });
  neighbours_.push_back({luid, address, mac});
}

std::vector<SimAdapter> SimNetwork::adapters() const {
  std::lock_guard lock(mutex_);
  return adapters_;
}

std::optional<SimAdapter> SimNetwork::adapter(uint64_t luid) const {
  std::lock_guard lock(mutex_);
  const SimAdapter* a = findLocked(luid);
  // Returns a copy, since the pointer from findLocked may dangle once the mutex is released.
  return a ? std::optional(*a) : std::nullopt;
}

uint64_t SimNetwork::adapterGeneration() const {
  std::lock_guard lock(mutex_);
  return adapterGeneration_;
}

// Returns at once if the generation has already moved past `seen`, so a caller that reads the
// generation before the adapter list misses no change. False means that stop was requested with
// nothing changed.
bool SimNetwork::waitAdapterChange(uint64_t seen, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  return adaptersChanged_.wait(lock, stop, [&] { return adapterGeneration_ != seen; });
}

std::string SimNetwork::text() const {
  std::lock_guard lock(mutex_);
  std::vector<const SimAdapter*> sorted;
  for (const SimAdapter& a : adapters_) sorted.push_back(&a);
  // Sorting by index makes the order of adapters independent of when they were added; the
  // addresses, routes and neighbours under each keep their insertion order.
  std::sort(sorted.begin(), sorted.end(),
            [](const SimAdapter* x, const SimAdapter* y) { return x->index < y->index; });
  std::string out;
  for (const SimAdapter* a : sorted) {
    out += "adapter " + std::to_string(a->index) + " " + a->name + " \"" +
           utf16UnitsToUtf8(a->alias) + "\" type " + std::to_string(a->type) +
           (a->status == OperStatus::kUp ? " up" : " down") + " mtu " + std::to_string(a->mtu) +
           " mac " + macText(a->mac.data(), a->mac.size()) + " metric " +
           std::to_string(a->ipv4Metric) + "/" + std::to_string(a->ipv6Metric) + "\n";
    for (const Address& address : addresses_) {
      if (address.luid == a->luid) out += "  address " + address.prefix.text() + "\n";
    }
    for (const RouteRow& route : routes_) {
      if (route.interfaceLuid != a->luid) continue;
      out += "  route " + route.destination.text() + " via " + route.nextHop.text() +
             " metric " + std::to_string(route.metric) + "\n";
    }
    for (const Neighbour& n : neighbours_) {
      if (n.luid != a->luid) continue;
      out += "  neighbour " + n.address.text() + " " + macText(n.mac.data(), n.mac.size()) + "\n";
    }
    ipConfigText(out, a->luid);
  }
  return out;
}

uint32_t SimNetwork::getAdaptersAddresses(uint16_t family, uint32_t flags,
                                          std::vector<AdapterAddresses>& adapters,
                                          uint32_t& size) {
  if (auto code = faults_.onCall("GetAdaptersAddresses")) {
    size = 0;
    return *code;
  }
  std::lock_guard lock(mutex_);
  std::vector<AdapterAddresses> list;
  uint32_t needed = 0;
  for (const SimAdapter& a : adapters_) {
    AdapterAddresses entry;
    entry.luid = a.luid;
    entry.ifIndex = a.index;
    entry.adapterName = a.name;
    entry.friendlyName = a.alias;
    entry.description = a.description;
    entry.physicalAddress.assign(a.mac.begin(), a.mac.end());
    entry.ifType = a.type;
    entry.operStatus = a.status;
    entry.mtu = a.mtu;
    entry.ipv4Metric = a.ipv4Metric;
    entry.ipv6Metric = a.ipv6Metric;
    if ((flags & kGaaSkipUnicast) == 0) {
      for (const Address& address : addresses_) {
        // The family filters addresses only; an adapter without a matching address is still
        // listed.
        const bool wanted = family == kAfUnspec ||
                            (family == kAfInet) == address.prefix.address.isV4();
        if (address.luid == a.luid && wanted) entry.unicastAddresses.push_back(address.prefix);
      }
    }
    needed += entrySize(entry);
    list.push_back(std::move(entry));
  }
  // On overflow only `size` changes, to the bytes needed, and the caller asks again. If 691 bytes
  // are needed, a call with size 0 fails and reports 691. The list can grow between the two calls,
  // so the second may overflow as well.
  if (size < needed) {
    size = needed;
    return win::kBufferOverflow;
  }
  adapters = std::move(list);
  return win::kSuccess;
}

Result<uint32_t> SimNetwork::getBestInterfaceEx(const IpAddress& destination) {
  if (auto code = faults_.onCall("GetBestInterfaceEx")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  // Zero for both LUID and index means a search over all adapters.
  auto best = bestRouteLocked(0, 0, destination);
  if (!best) return Error::system(win::kNotFound);
  return best->route.interfaceIndex;
}

Result<BestRoute> SimNetwork::getBestRoute2(uint64_t interfaceLuid, uint32_t interfaceIndex,
                                            const std::optional<IpAddress>& /*source*/,
                                            const IpAddress& destination,
                                            uint32_t /*sortOptions*/) {
  if (auto code = faults_.onCall("GetBestRoute2")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  auto best = bestRouteLocked(interfaceLuid, interfaceIndex, destination);
  if (!best) return Error::system(win::kNotFound);
  return *best;
}

// Fills in the MAC and its length only on a match; with kNotFound the row is left as it was.
uint32_t SimNetwork::resolveIpNetEntry2(NeighbourRow& row, const std::optional<IpAddress>&) {
  if (auto code = faults_.onCall("ResolveIpNetEntry2")) return *code;
  std::lock_guard lock(mutex_);
  for (const Neighbour& n : neighbours_) {
    if (n.luid != row.interfaceLuid || !(n.address == row.address)) continue;
    std::copy(n.mac.begin(), n.mac.end(), row.physicalAddress.begin());
    row.physicalAddressLength = static_cast<uint32_t>(n.mac.size());
    return win::kSuccess;
  }
  return win::kNotFound;
}

Result<std::unique_ptr<ChangeRegistration>> SimNetwork::notifyRouteChange2(
    uint16_t family, RouteChangeHandler handler, bool initialNotification) {
  if (auto code = faults_.onCall("NotifyRouteChange2")) return Error::system(*code);
  auto registration = std::make_unique<RouteRegistration>(*this, family, std::move(handler));
  // Held through the initial post, so that notification is queued ahead of later route changes.
  // The lock is declared after the registration so that, if push_back throws, it is released
  // before the registration's destructor takes the mutex.
  std::lock_guard lock(mutex_);
  registrations_.push_back(registration.get());
  // Posted directly, so it is delivered even while holdNotifications keeps route changes back.
  if (initialNotification) registration->post(std::nullopt, MibNotificationType::kInitial);
  return std::unique_ptr<ChangeRegistration>(std::move(registration));
}

const SimAdapter* SimNetwork::findLocked(uint64_t luid) const {
  for (const SimAdapter& a : adapters_) {
    if (a.luid == luid) return &a;
  }
  return nullptr;
}

// Takes the first address on the adapter that agrees with the destination on being link-local,
// else the first of the same family. For fe80::1 an adapter with only 2001:db8:1::10 still yields
// that address.
std::optional<IpAddress> SimNetwork::sourceLocked(uint64_t luid,
                                                  const IpAddress& destination) const {
  std::optional<IpAddress> fallback;
  for (const Address& address : addresses_) {
    const IpAddress& candidate = address.prefix.address;
    if (address.luid != luid || candidate.family() != destination.family()) continue;
    if (isLinkLocal(candidate) == isLinkLocal(destination)) return candidate;
    if (!fallback) fallback = candidate;
  }
  return fallback;
}

std::optional<BestRoute> SimNetwork::bestRouteLocked(uint64_t luid, uint32_t index,
                                                     const IpAddress& destination) const {
  std::optional<BestRoute> best;
  uint64_t bestCost = 0;
  for (const RouteRow& route : routes_) {
    if (luid != 0 && route.interfaceLuid != luid) continue;
    // The index counts only when no LUID is given.
    if (luid == 0 && index != 0 && route.interfaceIndex != index) continue;
    if (!prefixContains(route.destination, destination)) continue;
    const SimAdapter* a = findLocked(route.interfaceLuid);
    if (a == nullptr || a->status != OperStatus::kUp) continue;
    auto source = sourceLocked(a->luid, destination);
    if (!source) continue;
    // Added in 64 bits so that large metrics cannot wrap around and look cheap.
    const uint64_t cost =
        uint64_t{route.metric} + (destination.isV4() ? a->ipv4Metric : a->ipv6Metric);
    const bool better = !best || route.destination.bits > best->route.destination.bits ||
                        (route.destination.bits == best->route.destination.bits && cost < bestCost);
    if (!better) continue;
    best = BestRoute{route, *source};
    bestCost = cost;
  }
  return best;
}

void SimNetwork::holdNotifications(bool hold) {
  std::lock_guard lock(mutex_);
  held_ = hold;
  if (hold) return;
  // held_ is already false here, so notifyLocked posts these rows; were it still true, it would
  // append to the very list being walked.
  for (const auto& [row, type] : heldNotifications_) notifyLocked(row, type);
  heldNotifications_.clear();
}

void SimNetwork::notifyLocked(const RouteRow& row, MibNotificationType type) {
  if (held_) {
    heldNotifications_.emplace_back(row, type);
    return;
  }
  for (RouteRegistration* registration : registrations_) registration->post(row, type);
}

// Notifications kept back by holdNotifications are not yet posted and so are not waited for.
void SimNetwork::awaitNotifications() {
  std::unique_lock lock(mutex_);
  notificationsHandled_.wait(lock, [&] { return undelivered_ == 0; });
}

void SimNetwork::handled(size_t count) {
  std::lock_guard lock(mutex_);
  undelivered_ -= count;
  notificationsHandled_.notify_all();
}

// notifyLocked walks the list under the same mutex, so once this returns no post to the
// registration is running or can begin.
void SimNetwork::unregister(RouteRegistration* registration) {
  std::lock_guard lock(mutex_);
  std::erase(registrations_, registration);
}

}  // namespace hl
