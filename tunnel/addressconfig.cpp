/*
 * Gives a tunnel's interface its addresses, routes, interface settings and DNS, for one address
 * family per call. configureInterface() picks the variant's path: hushlink sets addresses before
 * routes, corelink sets routes before addresses and repeats the whole attempt when a lookup fails
 * shortly after boot. Both then write the interface row and finish with DNS. The replace steps
 * delete what the interface holds in that family before adding, so they can be run again. The
 * first error reported ends an attempt and leaves the earlier steps applied.
 */
#include "tunnel/addressconfig.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/utf.h"
#include "engine/tun_device.h"

namespace hl {
namespace {

using namespace std::chrono_literals;

// A family other than kAfInet is taken as IPv6.
bool isFamily(const IpAddress& address, uint16_t family) {
  return address.isV4() == (family == kAfInet);
}

RouteRow onLinkRoute(uint64_t luid, const IpPrefix& destination) {
  const IpAddress unspecified = destination.address.isV4() ? IpAddress::v4({0, 0, 0, 0})
                                                           : IpAddress::v6({});
  return RouteRow{luid, 0, destination, unspecified, 0};
}

// Byte-wise order of metric, next hop, destination address and destination mask.
bool routeBefore(const RouteRow& a, const RouteRow& b) {
  const auto bytes = [](const IpAddress& ip) {
    return std::vector<uint8_t>(ip.bytes(), ip.bytes() + ip.size());
  };
  return std::tuple(a.metric, bytes(a.nextHop), bytes(a.destination.address), a.destination.bits) <
         std::tuple(b.metric, bytes(b.nextHop), bytes(b.destination.address), b.destination.bits);
}

bool sameRoute(const RouteRow& a, const RouteRow& b) {
  return a.metric == b.metric && a.nextHop == b.nextHop && a.destination == b.destination;
}

// The routes of both families together; the flags record whether a family has a route of prefix
// length 0, which later decides the interface metric.
struct PlannedRoutes {
  std::vector<RouteRow> routes;
  bool defaultV4 = false;
  bool defaultV6 = false;
};

// Every peer's allowed IPs as on-link routes. hushlink skips a family the tunnel has no address
// of; corelink keeps both.
PlannedRoutes planRoutes(const TunnelConfig& config, uint64_t luid, bool haveV4, bool haveV6) {
  PlannedRoutes plan;
  for (const TunnelPeer& peer : config.peers) {
    for (const IpPrefix& allowed : peer.allowedIPs) {
      const IpPrefix destination = allowed.masked();
      const bool v4 = destination.address.isV4();
      if ((v4 && !haveV4) || (!v4 && !haveV6)) continue;
      if (destination.bits == 0) (v4 ? plan.defaultV4 : plan.defaultV6) = true;
      plan.routes.push_back(onLinkRoute(luid, destination));
    }
  }
  return plan;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

}  // namespace

AddressConfigurator::AddressConfigurator(Variant variant, IpHelper& ipHelper, IpConfig& ipConfig,
                                         Clock& clock, Log& log, BootTimeStart& bootTimeStart)
    : variant_(variant),
      ipHelper_(ipHelper),
      ipConfig_(ipConfig),
      clock_(clock),
      log_(log),
      bootTimeStart_(bootTimeStart) {}

Error AddressConfigurator::configureInterface(uint16_t family, const TunnelConfig& config,
                                              uint64_t luid, engine::TunDevice* tun) {
  // Only the hushlink path uses the tunnel device, to pass on the MTU.
  return variant_ == Variant::kHushlink ? configureHushlink(family, config, luid, tun)
                                        : configureCorelink(family, config, luid);
}

Error AddressConfigurator::replaceAddresses(uint16_t family, uint64_t luid,
                                            const std::vector<IpPrefix>& addresses) {
  // Removal is best effort: neither an unreadable table nor a failed deletion stops the new
  // addresses from being tried. An address left behind can then show up as an error from the
  // creation.
  if (auto table = ipConfig_.getUnicastIpAddressTable(family)) {
    for (const UnicastAddressRow& row : *table) {
      if (row.interfaceLuid == luid) (void)ipConfig_.deleteUnicastIpAddressEntry(row);
    }
  }
  for (const IpPrefix& address : addresses) {
    if (!isFamily(address.address, family)) continue;
    if (Error error = ipConfig_.createUnicastIpAddressEntry({luid, address})) return error;
  }
  return {};
}

Error AddressConfigurator::replaceRoutes(uint16_t family, uint64_t luid,
                                         const std::vector<RouteRow>& routes) {
  auto table = ipConfig_.getIpForwardTable2(family);
  if (!table) return table.error();
  Error lastFailure;
  for (const RouteRow& row : *table) {
    if (row.interfaceLuid != luid) continue;
    // A failed deletion doesn't stop the others, but the last failure is returned before any new
    // route is added.
    if (Error error = ipConfig_.deleteIpForwardEntry2(row)) lastFailure = error;
  }
  if (lastFailure) return lastFailure;
  for (const RouteRow& route : routes) {
    if (!isFamily(route.destination.address, family)) continue;
    if (Error error = ipConfig_.createIpForwardEntry2(route)) return error;
  }
  return {};
}

Error AddressConfigurator::setDns(uint16_t family, uint64_t luid,
                                  const std::vector<IpAddress>& servers,
                                  const std::vector<std::string>& domains) {
  std::vector<IpAddress> familyServers;
  std::vector<std::string> serverTexts;
  for (const IpAddress& server : servers) {
    // Servers of the other family are left for that family's call, while the search domains are
    // passed on in each. With no matching server the call is still made, with an empty list.
    if (!isFamily(server, family)) continue;
    familyServers.push_back(server);
    serverTexts.push_back(server.text());
  }
  Error error = ipConfig_.setInterfaceDnsSettings(luid, family, joined(serverTexts), joined(domains));
  // Success leaves here as well; only a missing system function leads on to the older ways.
  if (!error.hasCode(win::kProcNotFound)) return error;
  // An older system: the network shell for the servers, the registry for the domain.
  if (Error legacy = ipConfig_.setDnsServersThroughNetsh(luid, family, familyServers)) return legacy;
  // This way takes a single domain, so just the first is used, and an empty text when there is
  // none.
  return ipConfig_.setInterfaceDomain(luid, domains.empty() ? std::string() : domains.front());
}

void AddressConfigurator::cleanupAddressesOnDisconnectedInterfaces(
    uint16_t family, const std::vector<IpPrefix>& addresses) {
  if (addresses.empty()) return;
  std::vector<AdapterAddresses> adapters;
  uint32_t size = 0;
  // The first call passes a size of 0 to learn the size needed, and the second uses it. If that
  // fails too, the cleanup is skipped and the caller's next attempt reports the conflict.
  uint32_t result = ipHelper_.getAdaptersAddresses(family, 0, adapters, size);
  if (result == win::kBufferOverflow && size != 0) {
    result = ipHelper_.getAdaptersAddresses(family, 0, adapters, size);
  }
  if (result != win::kSuccess) return;
  const unsigned width = family == kAfInet ? 32 : 128;
  for (const AdapterAddresses& adapter : adapters) {
    // An address on an interface that is up is in use, so it stays even if it equals one of ours.
    if (adapter.operStatus == OperStatus::kUp) continue;
    for (const IpPrefix& held : adapter.unicastAddresses) {
      const uint8_t heldBits = held.bits > width ? 0 : held.bits;
      const bool stale = std::any_of(addresses.begin(), addresses.end(), [&](const IpPrefix& ours) {
        const bool sameAddress = ours.address.withoutZone() == held.address.withoutZone();
        return sameAddress && (variant_ == Variant::kCorelink || ours.bits == heldBits);
      });
      if (!stale) continue;
      log_.line("Cleaning up stale address " + held.address.text() + "/" +
                std::to_string(held.bits) + " from interface \u2018" +
                utf16UnitsToUtf8(adapter.friendlyName) + "\u2019");
      (void)ipConfig_.deleteUnicastIpAddressEntry({adapter.luid, held});
    }
  }
}

Error AddressConfigurator::assignAddresses(uint16_t family, uint64_t luid,
                                           const std::vector<IpPrefix>& addresses) {
  Error error = replaceAddresses(family, luid, addresses);
  // Success and other errors return at once. Only an address that already exists leads to the
  // cleanup and one more try, which starts over by deleting what the first one added.
  if (error.code() != win::kObjectAlreadyExists) return error;
  cleanupAddressesOnDisconnectedInterfaces(family, addresses);
  return replaceAddresses(family, luid, addresses);
}

Error AddressConfigurator::configureHushlink(uint16_t family, const TunnelConfig& config,
                                             uint64_t luid, engine::TunDevice* tun) {
  const auto& addresses = config.interface.addresses;
  const bool haveV4 = std::any_of(addresses.begin(), addresses.end(),
                                  [](const IpPrefix& p) { return p.address.isV4(); });
  const bool haveV6 = std::any_of(addresses.begin(), addresses.end(),
                                  [](const IpPrefix& p) { return p.address.isV6(); });
  PlannedRoutes plan = planRoutes(config, luid, haveV4, haveV6);
  if (Error error = assignAddresses(family, luid, addresses)) return error;
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(plan.routes.begin(), plan.routes.end(), routeBefore);
  plan.routes.erase(std::unique(plan.routes.begin(), plan.routes.end(), sameRoute), plan.routes.end());
  // With the table off, existing routes stay untouched, yet the plan's default route flags still
  // affect the metric below.
  if (!config.interface.tableOff) {
    if (Error error = replaceRoutes(family, luid, plan.routes)) return error;
  }
  // The current row is read and changed in place, so the settings not named here keep their
  // values.
  auto row = ipConfig_.getIpInterfaceEntry(family, luid);
  if (!row) return row.error();
  // An MTU of 0 means none was configured: the row and the device then keep theirs.
  if (config.interface.mtu > 0) {
    row->nlMtu = config.interface.mtu;
    if (tun != nullptr) tun->setMtu(config.interface.mtu);
  }
  const bool defaultRoute = family == kAfInet ? plan.defaultV4 : plan.defaultV6;
  if (defaultRoute) {
    // The automatic metric must be off for the fixed metric of 0 to take effect. This is done only
    // if the family being configured has a default route.
    row->useAutomaticMetric = false;
    row->metric = 0;
  }
  if (family == kAfInet6) {
    row->routerDiscoveryBehavior = 0;
    row->dadTransmits = 0;
  }
  if (Error error = ipConfig_.setIpInterfaceEntry(*row)) return error;
  return setDns(family, luid, config.interface.dns, config.interface.dnsSearch);
}

Error AddressConfigurator::configureCorelink(uint16_t family, const TunnelConfig& config,
                                             uint64_t luid) {
  // Asked once, before the first attempt, so the answer stays the same for all the retries.
  const bool atBoot = bootTimeStart_.holds();
  Error previous;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      log_.line("Retrying interface configuration after failure because system just booted (T+" +
                durationText(clock_.uptime()) + "): " + previous.message());
      clock_.sleepFor(1s);
    }
    // Attempts 0 to 14 may ask for another; attempt 15 may not, which ends the loop after at most
    // 16 attempts with a second between them.
    const Attempt result = corelinkAttempt(family, config, luid, atBoot && attempt < 15);
    if (!result.again) return result.error;
    previous = result.error;
  }
}

AddressConfigurator::Attempt AddressConfigurator::corelinkAttempt(uint16_t family,
                                                                  const TunnelConfig& config,
                                                                  uint64_t luid, bool retrying) {
  // Only "not found" is worth repeating, as the interface may not be ready yet. That error stays
  // unwrapped for the retry's log line; a final one is prefixed with the step that failed.
  const auto fail = [retrying](const char* what, const Error& error) {
    if (retrying && error.code() == win::kNotFound) return Attempt{error, true};
    return Attempt{Error::wrap(what, error), false};
  };
  // Passing true for both families keeps routes even for a family in which the tunnel has no
  // address.
  PlannedRoutes plan = planRoutes(config, luid, true, true);
  std::vector<RouteRow> routes;
  // Duplicates are dropped while the configuration's order is kept, unlike the sorted list of
  // hushlink.
  for (const RouteRow& route : plan.routes) {
    const auto same = [&](const RouteRow& r) { return sameRoute(r, route); };
    if (std::none_of(routes.begin(), routes.end(), same)) routes.push_back(route);
  }
  if (!config.interface.tableOff) {
    if (Error error = replaceRoutes(family, luid, routes)) return fail("unable to set routes", error);
  }
  if (Error error = assignAddresses(family, luid, config.interface.addresses)) {
    return fail("unable to set ips", error);
  }
  auto row = ipConfig_.getIpInterfaceEntry(family, luid);
  // An error from reading the row ends the configuration at once, without a prefix or a retry.
  if (!row) return Attempt{row.error(), false};
  // These settings are written for IPv4 as well, whereas hushlink changes router discovery and
  // duplicate address detection for IPv6 only.
  row->routerDiscoveryBehavior = 0;
  row->dadTransmits = 0;
  row->managedAddressConfigurationSupported = false;
  row->otherStatefulConfigurationSupported = false;
  if (config.interface.mtu > 0) row->nlMtu = config.interface.mtu;
  if (family == kAfInet ? plan.defaultV4 : plan.defaultV6) {
    row->useAutomaticMetric = false;
    row->metric = 0;
  }
  if (Error error = ipConfig_.setIpInterfaceEntry(*row)) {
    return fail("unable to set metric and MTU", error);
  }
  if (Error error = setDns(family, luid, config.interface.dns, config.interface.dnsSearch)) {
    return fail("unable to set DNS", error);
  }
  return {};
}

}  // namespace hl
