/*
 * Keeps the simulated machine in one process-wide State, built from environment variables on first
 * use, and turns changes to it into notifications and text. Changes are made under State's mutex
 * and, where the text shows them, written to the state file; notifications follow once the mutex
 * is released, since raise takes it again and callbacks may call the double. In a separate
 * process, a thread polls a requests file and applies its lines through the same path. Functions
 * ending in Locked expect the caller to hold the mutex, while enter, joinAdapter, leaveAdapter and
 * the raise functions take it themselves.
 */
#include "tests/windows_doubles/iphlpapi/double_state.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/ip.h"
#include "tests/windows_doubles/fault_entries.h"
#include "tests/windows_doubles/iphlpapi/double_control.h"

namespace iphlpapi_double {
namespace {

SOCKADDR_INET inet(const char* text) {
  // The parse result is dereferenced unchecked, so text must be a valid address literal.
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
  // A default that joinAdapter replaces with its adapter's own link MTU.
  row.NlMtu = 1500;
  row.UseAutomaticMetric = TRUE;
  row.Metric = 25;
  row.RouterDiscoveryBehavior = family == AF_INET ? RouterDiscoveryDhcp : RouterDiscoveryEnabled;
  row.DadTransmits = 1;
  row.ManagedAddressConfigurationSupported = TRUE;
  row.OtherStatefulConfigurationSupported = TRUE;
  row.Connected = TRUE;
  // Only IPv6 gets a site prefix length; IPv4 keeps 0.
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

// Joining makes the call synchronous: every callback has returned before this does, which is also
// what keeps the captured references and the caller's row valid on the other thread.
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
      // AF_UNSPEC on either side matches everything. An AF_INET6 registration is skipped for an
      // AF_INET row, but is called for a null route row, which arrives as AF_UNSPEC.
      if (registration.route != route ||
          (registration.family != AF_UNSPEC && family != AF_UNSPEC && registration.family != family)) {
        continue;
      }
      // Counted before the mutex is released; otherwise a cancellation could slip in between, see
      // 0 and return while the callback is still to come.
      ++registration.running;
      handles.push_back(handle);
      targets.push_back(registration);
    }
  }
  // Runs without the mutex, so that callbacks can query the double.
  callOnThread(targets, row, type);
  std::lock_guard lock(s.mutex);
  for (HANDLE handle : handles) {
    auto it = s.registrations.find(handle);
    if (it != s.registrations.end()) --it->second.running;
  }
  // Wakes cancellations waiting for a running count to reach 0.
  s.callbacksDone.notify_all();
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Works on the State it is given, because state() is still inside its call_once at this point.
void injectFaults(State& s, const std::string& entries) {
  for (const driver_double::FaultEntry& fault : driver_double::faultEntries(entries, "iphlpapi")) {
    s.faults[fault.function] = {fault.nth, fault.code};
  }
}

// An empty path means that the output was not asked for. The file is opened and closed on each
// write, so the text has left the stdio buffer on return, and a file that cannot be opened is
// skipped silently. The binary modes used by callers keep "\n" as a single byte.
void writeFile(const std::string& path, const char* mode, const std::string& text) {
  if (path.empty()) return;
  if (std::FILE* file = std::fopen(path.c_str(), mode)) {
    std::fputs(text.c_str(), file);
    std::fclose(file);
  }
}

void removeDefaultRoute(ADDRESS_FAMILY family) {
  State& s = state();
  std::vector<MIB_IPFORWARD_ROW2> removed;
  {
    std::lock_guard lock(s.mutex);
    // The Ethernet adapter is the first one in initialMachine and later adapters are appended, so
    // front() finds it while it remains in the machine.
    const NET_LUID ethernet = s.machine.adapters.front().luid;
    std::erase_if(s.machine.routes, [&](const MIB_IPFORWARD_ROW2& row) {
      const bool match = row.InterfaceLuid.Value == ethernet.Value &&
                         row.DestinationPrefix.PrefixLength == 0 &&
                         row.DestinationPrefix.Prefix.si_family == family;
      // The rows are copied out because the notifications below need them after they have left the
      // table.
      if (match) removed.push_back(row);
      return match;
    });
    machineChangedLocked(s);
  }
  // Sent after the change, so a callback that reads the routes no longer finds the deleted one.
  for (const MIB_IPFORWARD_ROW2& row : removed) raiseRoute(&row, MibDeleteInstance);
}

void changeLinkMtu(ULONG mtu) {
  State& s = state();
  MIB_IPINTERFACE_ROW changed{};
  {
    std::lock_guard lock(s.mutex);
    Adapter& ethernet = s.machine.adapters.front();
    // Only the adapter's link MTU changes; the interface rows keep their NlMtu. machineText does
    // not print the link MTU, so the state file needs no rewrite.
    ethernet.linkMtu = mtu;
    for (const MIB_IPINTERFACE_ROW& row : s.machine.interfaces) {
      if (row.InterfaceLuid.Value == ethernet.luid.Value && row.Family == AF_INET) changed = row;
    }
  }
  raiseInterface(changed, MibParameterNotification);
}

// Splits at the first blank: "link-mtu 1400" gives the verb "link-mtu" and the argument "1400". A
// line without a blank is all verb, so a bare "remove-default-route" means IPv4. Unknown verbs are
// ignored.
void applyRequest(const std::string& line) {
  const size_t blank = line.find(' ');
  const std::string verb = line.substr(0, blank);
  const std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
  if (verb == "remove-default-route") {
    removeDefaultRoute(argument == "ipv6" ? AF_INET6 : AF_INET);
  } else if (verb == "link-mtu") {
    changeLinkMtu(static_cast<ULONG>(std::strtoul(argument.c_str(), nullptr, 10)));
  }
}

// Reads the requests file as it grows and applies each new line once.
void followRequests(std::stop_token stop, const std::string& path) {
  // Counts the lines already applied. Each pass reads the file again from its start and skips that
  // many, so the file must only be appended to.
  size_t applied = 0;
  while (!stop.stop_requested()) {
    std::vector<std::string> lines;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
        std::string line(buffer);
        // A last line without its newline may still be in the middle of being written; it is left
        // for a later pass.
        if (!line.empty() && line.back() == '\n') lines.push_back(line.substr(0, line.size() - 1));
      }
      std::fclose(file);
    }
    for (; applied < lines.size(); ++applied) applyRequest(lines[applied]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Runs once, inside state()'s call_once, so no other caller has the State yet and the mutex is not
// needed. Nothing called from here may call state(), which would re-enter that call_once.
void configureFromEnvironment(State& s) {
  s.machine = initialMachine();
  s.recordFile = environment(kRecordVariable);
  s.stateFile = environment(kStateVariable);
  injectFaults(s, environment(kFaultsVariable));
  // The machine as first found goes to a file of its own, which later changes do not rewrite.
  writeFile(environment(kFoundVariable), "wb", machineText(s.machine));
  machineChangedLocked(s);
  if (std::string requests = environment(kRequestsVariable); !requests.empty()) {
    // Started last. Its first request calls state(), which blocks until this configuration is
    // complete. The jthread supplies the stop token as the first argument.
    s.requests = std::jthread(followRequests, requests);
  }
}

}  // namespace

// Never destroyed: the end of the process takes the requests thread, which joining while the
// system unloads the library would wait for in vain.
State& state() {
  static State& instance = *new State;
  static std::once_flag configured;
  // Threads that arrive during the first call wait here until the machine is ready.
  std::call_once(configured, [] { configureFromEnvironment(instance); });
  return instance;
}

void recordLocked(State& s, const std::string& line) {
  s.record.push_back(line);
  writeFile(s.recordFile, "ab", line + "\n");
}

void machineChangedLocked(State& s) {
  writeFile(s.stateFile, "wb", machineText(s.machine));
}

// Reads the environment at each call, so a reset yields the same starting machine as long as the
// variables are unchanged.
Machine initialMachine() {
  Machine machine;
  Adapter ethernet{};
  const std::string index = environment(kEthernetIndexVariable);
  ethernet.index =
      index.empty() ? 7 : static_cast<NET_IFINDEX>(std::strtoul(index.c_str(), nullptr, 10));
  // The interface type sits in the top 16 bits and the index from bit 24 up: type 6 with index 7
  // gives 0006000007000000 in hex.
  ethernet.luid.Value =
      (uint64_t{IF_TYPE_ETHERNET_CSMACD} << 48) | (uint64_t{ethernet.index} << 24);
  ethernet.guid.Data1 = ethernet.index;
  ethernet.guid.Data3 = 0x4000;
  ethernet.guid.Data4[0] = 0x80;
  ethernet.alias = L"Ethernet";
  char name[40];
  // Must spell the same GUID as the fields above: index 7 gives
  // {00000007-0000-4000-8000-000000000000}, 38 characters and a terminator in a buffer of 40.
  std::snprintf(name, sizeof name, "{%08lX-0000-4000-8000-000000000000}", ethernet.guid.Data1);
  ethernet.name = name;
  machine.adapters.push_back(ethernet);
  machine.interfaces = {ipInterface(ethernet, AF_INET), ipInterface(ethernet, AF_INET6)};
  machine.addresses = {address(ethernet, "192.168.1.10", 24),
                       address(ethernet, "2001:db8:1::10", 64)};
  machine.routes = {route(ethernet, "0.0.0.0", 0, "192.168.1.1")};
  // Any non-empty value leaves the machine without an IPv6 default route.
  if (environment(kNoIpv6DefaultVariable).empty()) {
    machine.routes.push_back(route(ethernet, "::", 0, "fe80::1"));
  }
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
  recordLocked(s, line);
  auto fault = s.faults.find(function);
  // The count drops with each call of the function. With 3 left, the first two calls bring it to 2
  // and 1 and pass; the third brings it to 0 and gets the code. The entry is then erased, so later
  // calls pass again.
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
  // A row whose address was never set still yields readable text, such as "family-0".
  return "family-" + std::to_string(address.si_family);
}

std::string luidText(NET_LUID luid) {
  char text[24];
  // Padded to 16 digits, so each LUID has the same width in the text; with the terminator that
  // takes 17 of the 24 bytes.
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(luid.Value));
  return text;
}

// One line per item, in the order the tables hold them; the DNS map sorts by LUID with IPv4 before
// IPv6, so equal machines filled in the same order give equal text.
std::string machineText(const Machine& machine) {
  std::string out;
  for (const Adapter& adapter : machine.adapters) {
    out += "adapter " + luidText(adapter.luid) + " " + std::to_string(adapter.index) + " " +
           adapter.name + "\n";
  }
  for (const MIB_IPINTERFACE_ROW& row : machine.interfaces) {
    // The initial IPv4 interface reads "interface 0006000007000000 ipv4 mtu 1500 metric automatic
    // router-discovery 2 dad 1" when its index is 7. Forwarding and weak-host-send appear only
    // when set.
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

uint64_t joinAdapter(const std::wstring& alias, const GUID* guid) {
  State& s = state();
  std::vector<MIB_IPINTERFACE_ROW> added;
  Adapter adapter{};
  {
    std::lock_guard lock(s.mutex);
    adapter.index = 1;
    // Takes one more than the highest index in use: 8 beside an Ethernet of index 7, or 10 once
    // the VPN with index 9 is there too.
    for (const Adapter& held : s.machine.adapters)
      adapter.index = std::max(adapter.index, held.index + 1);
    // A virtual adapter's LUID: its interface type above its index, as the system numbers them.
    adapter.luid.Value = (uint64_t{IF_TYPE_PROP_VIRTUAL} << 48) | (uint64_t{adapter.index} << 24);
    // Without a GUID the adapter keeps the all-zero one, and its name is spelled from that.
    if (guid != nullptr) adapter.guid = *guid;
    adapter.alias = alias;
    char name[40];
    std::snprintf(name, sizeof name, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  adapter.guid.Data1, adapter.guid.Data2, adapter.guid.Data3, adapter.guid.Data4[0],
                  adapter.guid.Data4[1], adapter.guid.Data4[2], adapter.guid.Data4[3],
                  adapter.guid.Data4[4], adapter.guid.Data4[5], adapter.guid.Data4[6],
                  adapter.guid.Data4[7]);
    adapter.name = name;
    adapter.linkMtu = 1420;  // a tunnel driver's adapter starts below the Ethernet's 1500
    s.machine.adapters.push_back(adapter);
    for (ADDRESS_FAMILY family : {ADDRESS_FAMILY{AF_INET}, ADDRESS_FAMILY{AF_INET6}}) {
      MIB_IPINTERFACE_ROW row = ipInterface(adapter, family);
      row.NlMtu = adapter.linkMtu;
      added.push_back(row);
      s.machine.interfaces.push_back(row);
    }
    machineChangedLocked(s);
  }
  // The rows were copied so that both families can be announced without the mutex, after the
  // adapter is fully in the tables.
  for (const MIB_IPINTERFACE_ROW& row : added) raiseInterface(row, MibAddInstance);
  return adapter.luid.Value;
}

// Removes whatever carries the LUID from each table, so no row is left pointing at a missing
// adapter. An unknown LUID removes nothing. No notification is raised.
void leaveAdapter(uint64_t luid) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Machine& m = s.machine;
  std::erase_if(m.adapters, [&](const Adapter& a) { return a.luid.Value == luid; });
  std::erase_if(m.interfaces, [&](const auto& row) { return row.InterfaceLuid.Value == luid; });
  std::erase_if(m.addresses, [&](const auto& row) { return row.InterfaceLuid.Value == luid; });
  std::erase_if(m.routes, [&](const auto& row) { return row.InterfaceLuid.Value == luid; });
  // The DNS key is a pair of LUID and family flag, so comparing its first half drops both
  // families.
  std::erase_if(m.dns, [&](const auto& entry) { return entry.first.first == luid; });
  machineChangedLocked(s);
}

void raiseRoute(const MIB_IPFORWARD_ROW2* row, MIB_NOTIFICATION_TYPE type) {
  // The family is taken from the destination prefix; a null row has none and is passed on as null
  // to the callbacks.
  raise(true, row, row ? row->DestinationPrefix.Prefix.si_family : AF_UNSPEC, type);
}

void raiseInterface(const MIB_IPINTERFACE_ROW& row, MIB_NOTIFICATION_TYPE type) {
  raise(false, &row, row.Family, type);
}

}  // namespace iphlpapi_double
