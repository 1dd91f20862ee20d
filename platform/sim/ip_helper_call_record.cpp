/*
 * Stands between a program and the simulated network: a call is written as a line of text and
 * forwarded to the SimNetwork, whose result goes back to the caller. Small formatters turn rows,
 * prefixes and identifiers into fixed text, so that equal calls give equal lines. The lines follow
 * the system calls a backend would make, not the methods called, so one method may write two lines
 * and another none. Change registrations come back wrapped, so that their end is recorded as well.
 */
#include "platform/sim/ip_helper_call_record.h"

#include <cstdio>
#include <cstdlib>

namespace hl::sim {
namespace {

// Sixteen upper-case hex digits, padded with zeros: 0x1A becomes 000000000000001A. With the
// closing null that is 17 characters, which the buffer holds.
std::string luidText(uint64_t luid) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(luid));
  return text;
}

std::string familyText(uint16_t family) {
  return family == kAfInet ? "ipv4" : family == kAfInet6 ? "ipv6" : "unspec";
}

std::string prefixText(const IpPrefix& prefix) {
  return prefix.address.text() + "/" + std::to_string(prefix.bits);
}

std::string routeText(const RouteRow& row) {
  return "luid=" + luidText(row.interfaceLuid) + " destination=" + prefixText(row.destination) +
         " next-hop=" + row.nextHop.text() + " metric=" + std::to_string(row.metric);
}

std::string unicastText(const UnicastAddressRow& row) {
  return "luid=" + luidText(row.interfaceLuid) + " address=" + prefixText(row.address);
}

// The system keeps an IP interface's site prefix length, which the port does not carry: the
// backend sends back what it read, none on IPv4 and the system's 64 on IPv6.
uint32_t sitePrefixLength(uint16_t family) {
  return family == kAfInet6 ? 64 : 0;
}

class RecordedRegistration final : public ChangeRegistration {
 public:
  // `write` is copied: a registration may outlive the record that made it.
  RecordedRegistration(std::unique_ptr<ChangeRegistration> inner,
                       std::function<void(const std::string&)> write)
      : inner_(std::move(inner)), write_(std::move(write)) {}
  ~RecordedRegistration() override {
    // The line goes out before the cancellation is made. The explicit reset then ends the inner
    // registration while write_ still exists; left to the members' own destruction, write_ would
    // go first, being declared last.
    write_("CancelMibChangeNotify2");
    inner_.reset();
  }

 private:
  std::unique_ptr<ChangeRegistration> inner_;
  const std::function<void(const std::string&)> write_;
};

}  // namespace

Result<std::unique_ptr<ChangeRegistration>> IpHelperCallRecord::recorded(
    Result<std::unique_ptr<ChangeRegistration>> registration) {
  // A failed registration passes through unwrapped, so no cancellation is written for something
  // that never began.
  if (!registration) return registration;
  return std::unique_ptr<ChangeRegistration>(
      std::make_unique<RecordedRegistration>(std::move(*registration), write_));
}

// A table the system allocates, which the backend frees once it has read it.
template <class Rows>
Rows IpHelperCallRecord::table(const std::string& line, Rows rows) {
  // The network has already answered at this point, since `rows` is an argument evaluated before
  // the call; the other methods write first and call afterwards. A line that another thread writes
  // meanwhile can therefore come before this one.
  write_(line);
  // A failed read leaves one line; a successful one, even with zero rows, leaves two.
  if (rows) write_("FreeMibTable");
  return rows;
}

uint32_t IpHelperCallRecord::getAdaptersAddresses(uint16_t family, uint32_t flags,
                                                  std::vector<AdapterAddresses>& adapters,
                                                  uint32_t& size) {
  // The network gets `size` by reference and may change it, so the line has to be written before
  // the call to show what the caller offered. A caller that tries again with another size leaves
  // one line for each try.
  write_("GetAdaptersAddresses family=" + std::to_string(family) +
         " flags=" + std::to_string(flags) + " size=" + std::to_string(size));
  return network_.getAdaptersAddresses(family, flags, adapters, size);
}

Result<IfRow> IpHelperCallRecord::getIfEntry2(uint64_t luid) {
  write_("GetIfEntry2 luid=" + luidText(luid));
  return network_.getIfEntry2(luid);
}

Result<uint32_t> IpHelperCallRecord::getBestInterfaceEx(const IpAddress& destination) {
  write_("GetBestInterfaceEx destination=" + destination.text());
  return network_.getBestInterfaceEx(destination);
}

Result<BestRoute> IpHelperCallRecord::getBestRoute2(uint64_t interfaceLuid, uint32_t interfaceIndex,
                                                    const std::optional<IpAddress>& source,
                                                    const IpAddress& destination,
                                                    uint32_t sortOptions) {
  write_("GetBestRoute2 luid=" + (interfaceLuid != 0 ? luidText(interfaceLuid) : "none") +
         " index=" + std::to_string(interfaceIndex) +
         " source=" + (source ? source->text() : "none") + " destination=" + destination.text() +
         " options=" + std::to_string(sortOptions));
  return network_.getBestRoute2(interfaceLuid, interfaceIndex, source, destination, sortOptions);
}

uint32_t IpHelperCallRecord::resolveIpNetEntry2(NeighbourRow& row,
                                                const std::optional<IpAddress>& source) {
  write_("ResolveIpNetEntry2 luid=" + luidText(row.interfaceLuid) +
         " address=" + row.address.text());
  return network_.resolveIpNetEntry2(row, source);
}

Result<std::unique_ptr<ChangeRegistration>> IpHelperCallRecord::notifyRouteChange2(
    uint16_t family, RouteChangeHandler handler, bool initialNotification) {
  write_("NotifyRouteChange2 family=" + std::to_string(family) +
         " initial=" + (initialNotification ? "yes" : "no"));
  // The handler goes to the network unwrapped, so notifications leave no line from here; only the
  // start and the end of the registration do.
  return recorded(network_.notifyRouteChange2(family, std::move(handler), initialNotification));
}

Result<IpInterfaceRow> IpHelperCallRecord::getIpInterfaceEntry(uint16_t family, uint64_t luid) {
  write_("GetIpInterfaceEntry family=" + familyText(family) + " luid=" + luidText(luid));
  return network_.getIpInterfaceEntry(family, luid);
}

// The backend reads the row it changes first, so that the fields the port does not carry keep
// their values.
Error IpHelperCallRecord::setIpInterfaceEntry(const IpInterfaceRow& row) {
  // Goes through this class's own getIpInterfaceEntry, not the network's, because that is what
  // writes the GetIpInterfaceEntry line. The row read is used only for its error: when the read
  // fails, no SetIpInterfaceEntry line follows and nothing is changed.
  if (Result<IpInterfaceRow> current = getIpInterfaceEntry(row.family, row.interfaceLuid);
      !current) {
    return current.error();
  }
  // With the automatic metric on, the number in row.metric stays out of the line:
  // "metric=automatic" instead of, say, "metric=5". The network still receives the whole row.
  write_("SetIpInterfaceEntry family=" + familyText(row.family) +
         " luid=" + luidText(row.interfaceLuid) + " mtu=" + std::to_string(row.nlMtu) + " metric=" +
         (row.useAutomaticMetric ? std::string("automatic") : std::to_string(row.metric)) +
         " router-discovery=" + std::to_string(row.routerDiscoveryBehavior) +
         " dad=" + std::to_string(row.dadTransmits) +
         " site-prefix=" + std::to_string(sitePrefixLength(row.family)));
  return network_.setIpInterfaceEntry(row);
}

Result<std::unique_ptr<ChangeRegistration>> IpHelperCallRecord::notifyIpInterfaceChange(
    uint16_t family, InterfaceChangeHandler handler) {
  write_("NotifyIpInterfaceChange family=" + std::to_string(family) + " initial=no");
  return recorded(network_.notifyIpInterfaceChange(family, std::move(handler)));
}

Result<std::vector<UnicastAddressRow>> IpHelperCallRecord::getUnicastIpAddressTable(
    uint16_t family) {
  return table("GetUnicastIpAddressTable family=" + familyText(family),
               network_.getUnicastIpAddressTable(family));
}

Error IpHelperCallRecord::createUnicastIpAddressEntry(const UnicastAddressRow& row) {
  write_("CreateUnicastIpAddressEntry " + unicastText(row));
  return network_.createUnicastIpAddressEntry(row);
}

Error IpHelperCallRecord::deleteUnicastIpAddressEntry(const UnicastAddressRow& row) {
  write_("DeleteUnicastIpAddressEntry " + unicastText(row));
  return network_.deleteUnicastIpAddressEntry(row);
}

Result<std::vector<RouteRow>> IpHelperCallRecord::getIpForwardTable2(uint16_t family) {
  return table("GetIpForwardTable2 family=" + familyText(family),
               network_.getIpForwardTable2(family));
}

Error IpHelperCallRecord::createIpForwardEntry2(const RouteRow& row) {
  // Creating and deleting share one formatter, so a route's two lines can be paired by everything
  // after the name of the call.
  write_("CreateIpForwardEntry2 " + routeText(row));
  return network_.createIpForwardEntry2(row);
}

Error IpHelperCallRecord::deleteIpForwardEntry2(const RouteRow& row) {
  write_("DeleteIpForwardEntry2 " + routeText(row));
  return network_.deleteIpForwardEntry2(row);
}

// The interface is named by its GUID, of which the double writes the first field.
Error IpHelperCallRecord::setInterfaceDnsSettings(uint64_t luid, uint16_t family,
                                                  const std::string& nameServers,
                                                  const std::string& searchList) {
  // The lookup serves the line alone. For an unknown LUID the interface is written as 0, and the
  // call is still recorded and passed on.
  const std::optional<SimAdapter> adapter = network_.adapter(luid);
  // Skips the first character of the name, the brace of "{0000001F-...", and reads hex digits up
  // to the first dash: 1F is written as 31. A name of one character or none gives 0.
  const unsigned long guidStart = adapter && adapter->name.size() > 1
                                      ? std::strtoul(adapter->name.c_str() + 1, nullptr, 16)
                                      : 0;
  write_("SetInterfaceDnsSettings interface=" + std::to_string(guidStart) +
         " version=1 flags=" + (family == kAfInet6 ? "0x7" : "0x6") + " servers=" + nameServers +
         " search=" + searchList);
  return network_.setInterfaceDnsSettings(luid, family, nameServers, searchList);
}

// The older way goes through the network shell and the registry, not iphlpapi.dll.
Error IpHelperCallRecord::setDnsServersThroughNetsh(uint64_t luid, uint16_t family,
                                                    const std::vector<IpAddress>& servers) {
  return network_.setDnsServersThroughNetsh(luid, family, servers);
}

// Leaves no line, so a record without a domain change does not mean that none was made.
Error IpHelperCallRecord::setInterfaceDomain(uint64_t luid, const std::string& domain) {
  return network_.setInterfaceDomain(luid, domain);
}

}  // namespace hl::sim
