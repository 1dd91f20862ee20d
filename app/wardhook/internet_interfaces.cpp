/*
 * Fills the two interface slots by asking the routing table how each adapter would reach a fixed
 * probe address, then completes them with the packet driver's handles and hardware addresses.
 * detect runs the steps in order: list the adapters, let consider_adapter claim slots, check that
 * both are named, then match them against the driver by name or, for PPP, by RAS link. One report
 * string is passed by reference through these steps, so what was written before an exception is
 * still there for emit to log.
 */
#include "app/wardhook/internet_interfaces.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/format.h"

namespace hl::wardhook {
namespace {

constexpr uint32_t kSkipAddresses = 0x0F;  // unicast, anycast, multicast, DNS servers
// The four IPv4 bytes end at 588, exactly where the eight IPv6 bytes begin.
constexpr size_t kRasIpv4Offset = 584;
constexpr size_t kRasIpv6Offset = 588;

// The probe addresses are used here only as destinations in route lookups.
const IpAddress& probe4() {
  static const IpAddress address = *IpAddress::parseV4("1.1.1.1");
  return address;
}

const IpAddress& probe6() {
  static const IpAddress address = *IpAddress::parseV6("2606:4700:4700::1111", false);
  return address;
}

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

[[noreturn]] void fail_system(const std::string& message, const Error& error) {
  fail(Error::wrap(message, error).message());
}

// Text that is not valid UTF-16 throws, so one such adapter name ends the whole detection.
std::string utf8_or_fail(std::u16string_view text) {
  auto converted = utf16_to_utf8(text);
  if (!converted) fail("bad conversion");
  return *converted;
}

std::string mac_text(const std::vector<uint8_t>& bytes) {
  // The array starts zeroed and the copy is bounded by the shorter side: a missing hardware
  // address prints as zeros and a longer one is cut.
  MacAddress mac{};
  std::memcpy(mac.data(), bytes.data(), std::min(bytes.size(), mac.size()));
  return format_hw_address(mac);
}

std::vector<AdapterAddresses> get_adapters(IpHelper& ip_helper) {
  std::vector<AdapterAddresses> adapters;
  uint32_t size = 0;
  uint32_t code = ip_helper.getAdaptersAddresses(kAfUnspec, kSkipAddresses, adapters, size);
  // The first call passes size 0, and the overflow answer brings back the size needed for the
  // second. An overflow without a size leaves nothing to retry with. There is one retry, so a list
  // that outgrows the size in between is a failure.
  if (code == win::kBufferOverflow) {
    if (size == 0) fail_system("GetAdaptersAddresses failed", Error::system(code));
    code = ip_helper.getAdaptersAddresses(kAfUnspec, kSkipAddresses, adapters, size);
  }
  if (code != win::kSuccess) fail_system("GetAdaptersAddresses failed", Error::system(code));
  return adapters;
}

// Steps through one adapter: reports it and makes it the record of each slot it qualifies for.
void consider_adapter(IpHelper& ip_helper, const AdapterAddresses& adapter, uint32_t best_index,
                      uint32_t& lowest_cost, internet_interfaces& records, std::string& report) {
  // The adapter is described before its route is looked up, so adapters that cannot reach the
  // probe still show in the report.
  report += "  " + std::to_string(adapter.ifIndex) + " | " + adapter.adapterName + "\n";
  report += "     " + utf8_or_fail(adapter.friendlyName) + " | " +
            utf8_or_fail(adapter.description) + " | " + mac_text(adapter.physicalAddress) +
            " | IfType " + std::to_string(adapter.ifType) + " | OperStatus " +
            std::to_string(static_cast<uint32_t>(adapter.operStatus)) + "\n";
  // The lookup is tied to this adapter. Without an IPv4 route to the probe it can take neither
  // slot, even if it is the best interface.
  auto route = ip_helper.getBestRoute2(adapter.luid, 0, std::nullopt, probe4(), 0);
  if (!route) {
    report += "\n";
    return;
  }
  report += "     BestRoute " + format_address(inet_address::from(route->source));
  // Route metric and interface metric are added, the way Windows ranks routes; both parts are
  // logged separately below.
  const uint32_t cost = route->route.metric + adapter.ipv4Metric;

  std::vector<int> slots;
  if (adapter.ifIndex == best_index) slots.push_back(kDefaultSlot);
  const bool physical = adapter.ifType != if_type::kSoftwareLoopback &&
                        adapter.ifType != if_type::kPropVirtual &&
                        adapter.ifType != if_type::kTunnel;
  // The comparison is strict, so of two adapters with equal cost the one listed first keeps the
  // slot. PPP is not among the excluded types and can win here. One adapter may take both slots.
  if (adapter.operStatus == OperStatus::kUp && physical && cost < lowest_cost) {
    slots.push_back(kNonVpnSlot);
    lowest_cost = cost;
  }
  if (!slots.empty()) {
    inet_address address6;
    // IPv6 is optional: without a route address6 keeps its default value and the adapter is still
    // chosen.
    if (auto route6 = ip_helper.getBestRoute2(adapter.luid, 0, std::nullopt, probe6(), 0)) {
      address6 = inet_address::from(route6->source);
      report += " | " + format_address(address6);
    }
    // The row starts with an empty hardware address and the call's result is ignored on purpose: a
    // gateway that does not resolve, as on a tunnel, does not stop the detection.
    NeighbourRow gateway{route->route.nextHop, route->route.interfaceLuid, {}, 0};
    (void)ip_helper.resolveIpNetEntry2(gateway, std::nullopt);
    MacAddress gateway_mac{};
    std::memcpy(gateway_mac.data(), gateway.physicalAddress.data(), gateway_mac.size());
    report += " | " + format_hw_address(gateway_mac) + " | Select";
    for (int slot : slots) {
      report += " " + std::to_string(slot);
      // A cheaper adapter found later overwrites all the fields set here. The handle and
      // hw_address are left for the driver matching.
      internet_interface& record = records[slot];
      record.adapter_name = adapter.adapterName;
      record.if_type = adapter.ifType;
      record.address = inet_address::from(route->source);
      record.address6 = address6;
      record.gateway_hw_address = gateway_mac;
    }
  }
  report += " | Metric " + std::to_string(cost) + " | " + std::to_string(adapter.ipv4Metric) +
            "+" + std::to_string(route->route.metric) + "\n";
  report += "\n";
}

void report_addresses(const internet_interfaces& records, std::string& report) {
  // Indexed by slot, so the order of the names must follow kDefaultSlot and kNonVpnSlot.
  static const char* const kNames[] = {"  Default interface ", "  Default non-VPN interface "};
  for (int slot : {kDefaultSlot, kNonVpnSlot}) {
    const internet_interface& r = records[slot];
    report += kNames[slot] + r.adapter_name + " | " + format_address(r.address) + " | " +
              format_address(r.address6) + " | Gateway " +
              format_hw_address(r.gateway_hw_address) + "\n";
  }
}

void report_handles(const internet_interfaces& records, std::string& report) {
  static const char* const kNames[] = {"  Default interface ", "  Default non-VPN interface "};
  for (int slot : {kDefaultSlot, kNonVpnSlot}) {
    const internet_interface& r = records[slot];
    report += kNames[slot] + pointerText(r.adapter_handle) + " | " +
              format_hw_address(r.hw_address) + " | Gateway " +
              format_hw_address(r.gateway_hw_address) + "\n";
  }
}

// The address a RAS link carries in its protocol buffer.
inet_address ras_link_address(const RasLink& link, uint16_t family) {
  inet_address address;
  address.family = family;
  // Either family needs 596 bytes, the end of the IPv6 field. A shorter buffer gives an address
  // with the family set and all bytes zero.
  if (link.protocolBuffer.size() < kRasIpv6Offset + 8) return address;
  if (family == kAfInet) {
    std::memcpy(address.bytes.data(), &link.protocolBuffer[kRasIpv4Offset], 4);
  } else {
    // The eight bytes go into the lower half of the address; the upper half stays zero.
    std::memcpy(address.bytes.data() + 8, &link.protocolBuffer[kRasIpv6Offset], 8);
  }
  return address;
}

// A PPP connection has no adapter of its own in the driver: it is one of NDISWAN's RAS links.
void match_ras_links(NdisDriver& driver, const NdisAdapter& adapter,
                     internet_interfaces& records, std::string& report) {
  uint16_t family;
  if (driver.isNdiswanIp(adapter.internalName)) {
    family = kAfInet;
  } else if (driver.isNdiswanIpv6(adapter.internalName)) {
    family = kAfInet6;
  } else {
    return;
  }
  auto links = driver.rasLinks(adapter.handle);
  // A failed link query is not an error here. A PPP record that stays unmatched keeps handle 0,
  // which detect rejects at the end.
  if (!links) return;
  for (const RasLink& link : *links) {
    const inet_address address = ras_link_address(link, family);
    report += "     " + format_address(address) + " | " + format_hw_address(link.localAddress) +
              " | " + format_hw_address(link.remoteAddress) + "\n";
    for (internet_interface& record : records) {
      // Both records are tested for each link, since one PPP connection can hold both slots.
      if (record.if_type != if_type::kPpp || !same_address(record.address, address)) continue;
      record.adapter_handle = adapter.handle;
      record.hw_address = link.localAddress;
      // Replaces the gateway address found through the neighbour lookup with the link's remote
      // end.
      record.gateway_hw_address = link.remoteAddress;
    }
  }
}

void match_driver_adapters(NdisApi& ndis, internet_interfaces& records, std::string& report) {
  report += "\n  NDIS:\n";
  auto driver = ndis.openDriver();
  if (!driver) fail_system("WinpkFilter driver is not loaded", driver.error());
  NdisDriver& d = **driver;
  const uint32_t v = d.version();
  // The version's parts are not stored in reading order: 50601984 is 0x03042000, from which the
  // shifts take 2, 3 and 4, printed as 2.3.4.
  report += "    driver  " + std::to_string((v >> 12) & 0xF) + "." + std::to_string(v >> 24) + "." +
            std::to_string((v >> 16) & 0xFF) + " | " + std::to_string(v) + "\n";
  auto adapters = d.tcpipBoundAdapters();
  if (!adapters) fail("GetTcpipBoundAdaptersInfo failed");
  const bool any_ppp =
      records[0].if_type == if_type::kPpp || records[1].if_type == if_type::kPpp;
  for (size_t i = 0; i < adapters->size(); ++i) {
    const NdisAdapter& adapter = (*adapters)[i];
    report += "  " + std::to_string(i) + " | " + pointerText(adapter.handle) + " | " +
              adapter.internalName + " | " + d.friendlyName(adapter.internalName) + " | " +
              format_hw_address(adapter.currentAddress) + "\n";
    for (internet_interface& record : records) {
      // The driver's name wraps the GUID, as in \DEVICE\{...}, so a substring search is used. An
      // empty adapter_name would match every adapter, which is why detect refuses empty names
      // before this step.
      if (record.if_type == if_type::kPpp ||
          adapter.internalName.find(record.adapter_name) == std::string::npos) {
        continue;
      }
      record.adapter_handle = adapter.handle;
      record.hw_address = adapter.currentAddress;
    }
    if (any_ppp) match_ras_links(d, adapter, records, report);
  }
}

}  // namespace

interface_detector::interface_detector(IpHelper& ip_helper, NdisApi& ndis, addon_log& log)
    : ip_helper_(ip_helper), ndis_(ndis), log_(log) {}

internet_interfaces interface_detector::update_internet_interfaces() {
  log_.line("update_internet_interfaces");
  // Declared outside the try block so that the handler can log what was written before the
  // exception.
  std::string report;
  try {
    internet_interfaces records = detect(report);
    emit(report);
    return records;
  } catch (...) {
    emit(report);
    throw;
  }
}

internet_interfaces interface_detector::detect(std::string& report) {
  const std::vector<AdapterAddresses> adapters = get_adapters(ip_helper_);
  auto best = ip_helper_.getBestInterfaceEx(probe4());
  if (!best) fail_system("GetBestInterfaceEx failed", best.error());
  report += "  BestInterface " + std::to_string(*best) + "\n\n";

  internet_interfaces records{};
  // Starts at the maximum, so the first adapter that qualifies with a lower cost takes the slot.
  uint32_t lowest_cost = 0xFFFFFFFF;
  for (const AdapterAddresses& adapter : adapters) {
    consider_adapter(ip_helper_, adapter, *best, lowest_cost, records, report);
  }
  report_addresses(records, report);
  if (records[0].adapter_name.empty() || records[1].adapter_name.empty()) {
    fail("No internet_interfaces");
  }
  match_driver_adapters(ndis_, records, report);
  report += "\n";
  report_handles(records, report);
  // Handle 0 means that no driver adapter matched, and callers never receive such a record.
  if (records[0].adapter_handle == 0 || records[1].adapter_handle == 0) {
    fail("Failed to get internet_interfaces NDIS handles");
  }
  return records;
}

void interface_detector::emit(const std::string& report) {
  // Only the latest report is remembered, and failed detections count too: the same failure twice
  // in a row is logged once in full. Going from A to B and back to A logs A again.
  if (report == last_interfaces_report_) {
    log_.line("no interfaces changes");
    return;
  }
  log_.block(report + "\n");
  last_interfaces_report_ = report;
}

}  // namespace hl::wardhook
