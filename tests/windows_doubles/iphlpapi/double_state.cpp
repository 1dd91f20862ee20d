#include "tests/windows_doubles/iphlpapi/double_state.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/ip.h"

namespace iphlpapi_double {
namespace {

SOCKADDR_INET inet(const char* text) {
  const hl::IpAddress address = *hl::IpAddress::parse(text, false);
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

MIB_IPINTERFACE_ROW ipInterface(const Adapter& adapter, ADDRESS_FAMILY family) {
  MIB_IPINTERFACE_ROW row{};
  row.Family = family;
  row.InterfaceLuid = adapter.luid;
  row.InterfaceIndex = adapter.index;
  row.NlMtu = 1500;
  row.UseAutomaticMetric = TRUE;
  row.Metric = 25;
  row.RouterDiscoveryBehavior = family == AF_INET ? RouterDiscoveryDhcp : RouterDiscoveryEnabled;
  row.DadTransmits = 1;
  row.ManagedAddressConfigurationSupported = TRUE;
  row.OtherStatefulConfigurationSupported = TRUE;
  row.Connected = TRUE;
  row.SitePrefixLength = family == AF_INET6 ? 64 : 0;
  return row;
}

MIB_UNICASTIPADDRESS_ROW address(const Adapter& adapter, const char* text, UINT8 bits) {
  MIB_UNICASTIPADDRESS_ROW row{};
  row.Address = inet(text);
  row.InterfaceLuid = adapter.luid;
  row.InterfaceIndex = adapter.index;
  row.OnLinkPrefixLength = bits;
  return row;
}

MIB_IPFORWARD_ROW2 route(const Adapter& adapter, const char* destination, UINT8 bits,
                         const char* nextHop) {
  MIB_IPFORWARD_ROW2 row{};
  row.InterfaceLuid = adapter.luid;
  row.InterfaceIndex = adapter.index;
  row.DestinationPrefix.Prefix = inet(destination);
  row.DestinationPrefix.PrefixLength = bits;
  row.NextHop = inet(nextHop);
  return row;
}

void callOnThread(const std::vector<Registration>& targets, const void* row, int type) {
  std::thread([&] {
    for (const Registration& r : targets) {
      if (r.route) {
        reinterpret_cast<PIPFORWARD_CHANGE_CALLBACK>(r.callback)(
            r.context, const_cast<MIB_IPFORWARD_ROW2*>(static_cast<const MIB_IPFORWARD_ROW2*>(row)),
            static_cast<MIB_NOTIFICATION_TYPE>(type));
      } else {
        reinterpret_cast<PIPINTERFACE_CHANGE_CALLBACK>(r.callback)(
            r.context,
            const_cast<MIB_IPINTERFACE_ROW*>(static_cast<const MIB_IPINTERFACE_ROW*>(row)),
            static_cast<MIB_NOTIFICATION_TYPE>(type));
      }
    }
  }).join();
}

// Calls the live registrations of one kind, each counted as running so that a cancellation
// waits for it, as the system's does.
void raise(bool route, const void* row, ADDRESS_FAMILY family, MIB_NOTIFICATION_TYPE type) {
  State& s = state();
  std::vector<HANDLE> handles;
  std::vector<Registration> targets;
  {
    std::lock_guard lock(s.mutex);
    for (auto& [handle, registration] : s.registrations) {
      if (registration.route != route ||
          (registration.family != AF_UNSPEC && family != AF_UNSPEC && registration.family != family)) {
        continue;
      }
      ++registration.running;
      handles.push_back(handle);
      targets.push_back(registration);
    }
  }
  callOnThread(targets, row, type);
  std::lock_guard lock(s.mutex);
  for (HANDLE handle : handles) {
    auto it = s.registrations.find(handle);
    if (it != s.registrations.end()) --it->second.running;
  }
  s.callbacksDone.notify_all();
}

}  // namespace

State& state() {
  static State instance;
  // The machine it starts with, before any reset: a host such as node.exe asks at once.
  static const bool started = (instance.machine = initialMachine(), true);
  (void)started;
  return instance;
}

Machine initialMachine() {
  Machine machine;
  Adapter ethernet{};
  ethernet.index = 7;
  ethernet.luid.Value = (uint64_t{6} << 48) | (uint64_t{7} << 24);
  ethernet.guid.Data1 = 7;
  ethernet.guid.Data3 = 0x4000;
  ethernet.guid.Data4[0] = 0x80;
  ethernet.alias = L"Ethernet";
  ethernet.name = "{00000007-0000-4000-8000-000000000000}";
  machine.adapters.push_back(ethernet);
  machine.interfaces = {ipInterface(ethernet, AF_INET), ipInterface(ethernet, AF_INET6)};
  machine.addresses = {address(ethernet, "192.168.1.10", 24),
                       address(ethernet, "2001:db8:1::10", 64)};
  machine.routes = {route(ethernet, "0.0.0.0", 0, "192.168.1.1"),
                    route(ethernet, "::", 0, "fe80::1")};
  return machine;
}

void addVpn(Machine& machine) {
  Adapter vpn{};
  vpn.index = 9;
  vpn.luid.Value = (uint64_t{IF_TYPE_PROP_VIRTUAL} << 48) | (uint64_t{9} << 24);
  vpn.guid.Data1 = 9;
  vpn.guid.Data3 = 0x4000;
  vpn.guid.Data4[0] = 0x80;
  vpn.alias = L"hushlink";
  vpn.name = "{00000009-0000-4000-8000-000000000000}";
  vpn.ifType = IF_TYPE_PROP_VIRTUAL;
  machine.adapters.push_back(vpn);
  machine.interfaces.push_back(ipInterface(vpn, AF_INET));
  machine.interfaces.push_back(ipInterface(vpn, AF_INET6));
  machine.addresses.push_back(address(vpn, "10.8.0.2", 32));
  machine.addresses.push_back(address(vpn, "fd00::2", 128));
  for (const char* half : {"0.0.0.0", "128.0.0.0"}) {
    machine.routes.push_back(route(vpn, half, 1, "0.0.0.0"));
  }
  for (const char* half : {"::", "8000::"}) machine.routes.push_back(route(vpn, half, 1, "::"));
}

DWORD enter(const std::string& function, const std::string& line) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.record.push_back(line);
  auto fault = s.faults.find(function);
  if (fault == s.faults.end() || --fault->second.first > 0) return 0;
  const DWORD code = fault->second.second;
  s.faults.erase(fault);
  return code;
}

std::string addressText(const SOCKADDR_INET& address) {
  if (address.si_family == AF_INET) {
    std::array<uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &address.Ipv4.sin_addr, 4);
    return hl::IpAddress::v4(bytes).text();
  }
  if (address.si_family == AF_INET6) {
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &address.Ipv6.sin6_addr, 16);
    return hl::IpAddress::v6(bytes).text();
  }
  return "family-" + std::to_string(address.si_family);
}

std::string luidText(NET_LUID luid) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(luid.Value));
  return text;
}

std::string machineText(const Machine& machine) {
  std::string out;
  for (const MIB_IPINTERFACE_ROW& row : machine.interfaces) {
    out += "interface " + luidText(row.InterfaceLuid) + (row.Family == AF_INET ? " ipv4" : " ipv6") +
           " mtu " + std::to_string(row.NlMtu) + " metric " +
           (row.UseAutomaticMetric ? std::string("automatic") : std::to_string(row.Metric)) +
           " router-discovery " + std::to_string(row.RouterDiscoveryBehavior) + " dad " +
           std::to_string(row.DadTransmits) + (row.ForwardingEnabled ? " forwarding" : "") +
           (row.WeakHostSend ? " weak-host-send" : "") + "\n";
  }
  for (const MIB_UNICASTIPADDRESS_ROW& row : machine.addresses) {
    out += "address " + luidText(row.InterfaceLuid) + " " + addressText(row.Address) + "/" +
           std::to_string(row.OnLinkPrefixLength) + "\n";
  }
  for (const MIB_IPFORWARD_ROW2& row : machine.routes) {
    out += "route " + luidText(row.InterfaceLuid) + " " +
           addressText(row.DestinationPrefix.Prefix) + "/" +
           std::to_string(row.DestinationPrefix.PrefixLength) + " via " +
           addressText(row.NextHop) + " metric " + std::to_string(row.Metric) + "\n";
  }
  for (const auto& [key, value] : machine.dns) {
    out += "dns " + luidText(NET_LUID{.Value = key.first}) + (key.second ? " ipv6 " : " ipv4 ") +
           value + "\n";
  }
  return out;
}

void raiseRoute(const MIB_IPFORWARD_ROW2* row, MIB_NOTIFICATION_TYPE type) {
  raise(true, row, row ? row->DestinationPrefix.Prefix.si_family : AF_UNSPEC, type);
}

void raiseInterface(const MIB_IPINTERFACE_ROW& row, MIB_NOTIFICATION_TYPE type) {
  raise(false, &row, row.Family, type);
}

}  // namespace iphlpapi_double
