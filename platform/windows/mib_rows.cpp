#include "platform/windows/mib_rows.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace hl {
namespace {

// The port carries at most 255 prefix bits; anything longer from the system is no prefix.
std::optional<IpPrefix> prefixFrom(const SOCKADDR_INET& address, unsigned bits) {
  std::optional<IpAddress> parsed = addressFrom(address);
  if (!parsed || bits > (parsed->isV4() ? 32u : 128u)) return std::nullopt;
  return IpPrefix{*parsed, static_cast<uint8_t>(bits)};
}

}  // namespace

std::optional<IpAddress> addressFrom(const SOCKADDR_INET& address) {
  if (address.si_family == AF_INET) {
    std::array<uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &address.Ipv4.sin_addr, bytes.size());
    return IpAddress::v4(bytes);
  }
  if (address.si_family == AF_INET6) {
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &address.Ipv6.sin6_addr, bytes.size());
    return IpAddress::v6(bytes);
  }
  return std::nullopt;
}

SOCKADDR_INET socketAddressOf(const IpAddress& address) {
  SOCKADDR_INET out{};
  if (address.isV4()) {
    out.Ipv4.sin_family = AF_INET;
    std::memcpy(&out.Ipv4.sin_addr, address.bytes(), 4);
  } else {
    out.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&out.Ipv6.sin6_addr, address.bytes(), 16);
  }
  return out;
}

uint16_t familyOf(const IpAddress& address) { return address.isV4() ? kAfInet : kAfInet6; }

std::optional<RouteRow> routeFrom(const MIB_IPFORWARD_ROW2& row) {
  std::optional<IpPrefix> destination =
      prefixFrom(row.DestinationPrefix.Prefix, row.DestinationPrefix.PrefixLength);
  std::optional<IpAddress> nextHop = addressFrom(row.NextHop);
  if (!destination || !nextHop || nextHop->family() != destination->address.family()) {
    return std::nullopt;
  }
  return RouteRow{row.InterfaceLuid.Value, row.InterfaceIndex, *destination, *nextHop, row.Metric};
}

void fillRoute(const RouteRow& route, MIB_IPFORWARD_ROW2& row) {
  row.InterfaceLuid.Value = route.interfaceLuid;
  row.InterfaceIndex = route.interfaceIndex;
  row.DestinationPrefix.Prefix = socketAddressOf(route.destination.address);
  row.DestinationPrefix.PrefixLength = route.destination.bits;
  row.NextHop = socketAddressOf(route.nextHop);
  row.Metric = route.metric;
}

std::optional<UnicastAddressRow> unicastAddressFrom(const MIB_UNICASTIPADDRESS_ROW& row) {
  std::optional<IpPrefix> address = prefixFrom(row.Address, row.OnLinkPrefixLength);
  if (!address) return std::nullopt;
  return UnicastAddressRow{row.InterfaceLuid.Value, *address};
}

void fillUnicastAddress(const UnicastAddressRow& address, MIB_UNICASTIPADDRESS_ROW& row) {
  row.InterfaceLuid.Value = address.interfaceLuid;
  row.Address = socketAddressOf(address.address.address);
  row.OnLinkPrefixLength = address.address.bits;
}

std::optional<IpInterfaceRow> ipInterfaceFrom(const MIB_IPINTERFACE_ROW& row) {
  if (row.Family != AF_INET && row.Family != AF_INET6) return std::nullopt;
  IpInterfaceRow out;
  out.family = row.Family == AF_INET ? kAfInet : kAfInet6;
  out.interfaceLuid = row.InterfaceLuid.Value;
  out.interfaceIndex = row.InterfaceIndex;
  out.nlMtu = row.NlMtu;
  out.useAutomaticMetric = row.UseAutomaticMetric != FALSE;
  out.metric = row.Metric;
  out.routerDiscoveryBehavior = static_cast<uint32_t>(row.RouterDiscoveryBehavior);
  out.dadTransmits = row.DadTransmits;
  out.managedAddressConfigurationSupported = row.ManagedAddressConfigurationSupported != FALSE;
  out.otherStatefulConfigurationSupported = row.OtherStatefulConfigurationSupported != FALSE;
  out.forwardingEnabled = row.ForwardingEnabled != FALSE;
  out.weakHostSend = row.WeakHostSend != FALSE;
  out.connected = row.Connected != FALSE;
  return out;
}

void fillIpInterface(const IpInterfaceRow& source, MIB_IPINTERFACE_ROW& row) {
  row.Family = source.family == kAfInet ? AF_INET : AF_INET6;
  row.InterfaceLuid.Value = source.interfaceLuid;
  row.InterfaceIndex = source.interfaceIndex;
  row.NlMtu = source.nlMtu;
  row.UseAutomaticMetric = source.useAutomaticMetric;
  row.Metric = source.metric;
  row.RouterDiscoveryBehavior = static_cast<NL_ROUTER_DISCOVERY_BEHAVIOR>(
      source.routerDiscoveryBehavior);
  row.DadTransmits = source.dadTransmits;
  row.ManagedAddressConfigurationSupported = source.managedAddressConfigurationSupported;
  row.OtherStatefulConfigurationSupported = source.otherStatefulConfigurationSupported;
  row.ForwardingEnabled = source.forwardingEnabled;
  row.WeakHostSend = source.weakHostSend;
  // Windows rejects an IPv4 row whose site prefix length is not zero.
  if (row.Family == AF_INET) row.SitePrefixLength = 0;
}

IfRow ifRowFrom(const MIB_IF_ROW2& row) {
  IfRow out;
  out.interfaceLuid = row.InterfaceLuid.Value;
  out.interfaceIndex = row.InterfaceIndex;
  const size_t length = std::find(std::begin(row.Alias), std::end(row.Alias), L'\0') -
                        std::begin(row.Alias);
  out.alias.assign(reinterpret_cast<const char16_t*>(row.Alias), length);
  out.operStatus = row.OperStatus == IfOperStatusUp ? OperStatus::kUp : OperStatus::kDown;
  out.mtu = row.Mtu;
  return out;
}

}  // namespace hl
