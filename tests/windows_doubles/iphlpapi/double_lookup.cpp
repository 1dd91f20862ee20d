// The iphlpapi.dll double's lookups: the adapter list, best routes and neighbours.
#include <cstring>

#include "tests/windows_doubles/iphlpapi/double_state.h"

// The exports get C linkage, so their names leave the DLL without C++ mangling and can be looked
// up by the system's own function names.
#define DOUBLE_EXPORT extern "C" __declspec(dllexport)

using namespace iphlpapi_double;

namespace {

// Any family other than AF_INET is read as IPv6. The pointer leads into the caller's address, in
// network byte order, and lives only as long as that address does.
const uint8_t* bytesOf(const SOCKADDR_INET& address) {
  return address.si_family == AF_INET ? reinterpret_cast<const uint8_t*>(&address.Ipv4.sin_addr)
                                      : reinterpret_cast<const uint8_t*>(&address.Ipv6.sin6_addr);
}

// Families must match before bytes are compared, since the two address layouts differ. A prefix
// length of 0 skips the loop and so matches every address of its family, which is how a default
// route matches. The length must not exceed the family's 32 or 128 bits, or the loop would read
// past the address.
bool contains(const IP_ADDRESS_PREFIX& prefix, const SOCKADDR_INET& address) {
  if (prefix.Prefix.si_family != address.si_family) return false;
  const uint8_t* a = bytesOf(prefix.Prefix);
  const uint8_t* b = bytesOf(address);
  for (int i = 0, bits = prefix.PrefixLength; bits > 0; ++i, bits -= 8) {
    // For a /20, the bits left run 20, 12, 4: two whole bytes are compared with 0xFF, then the
    // third with 0xFF << 4 cut to 0xF0.
    const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// A `luid` of 0 admits routes of any interface. The result points into `machine.routes`, so
// callers keep the state's lock while they use it; null means that no route matched.
const MIB_IPFORWARD_ROW2* bestRoute(const Machine& machine, uint64_t luid,
                                    const SOCKADDR_INET& destination) {
  const MIB_IPFORWARD_ROW2* best = nullptr;
  for (const MIB_IPFORWARD_ROW2& route : machine.routes) {
    if ((luid != 0 && route.InterfaceLuid.Value != luid) ||
        !contains(route.DestinationPrefix, destination)) {
      continue;
    }
    if (best == nullptr || route.DestinationPrefix.PrefixLength > best->DestinationPrefix.PrefixLength ||
        (route.DestinationPrefix.PrefixLength == best->DestinationPrefix.PrefixLength &&
         route.Metric < best->Metric)) {
      best = &route;
    }
  }
  return best;
}

// Rounds up to a multiple of 8, so 13 becomes 16 and 16 stays 16. This keeps the structures and
// strings that follow one another in the buffer aligned.
size_t roundUp(size_t bytes) { return (bytes + 7) & ~size_t{7}; }

// One adapter, its unicast entries, their socket addresses, then its three strings.
ULONG adapterListSize(const Adapter& adapter, size_t addresses) {
  // These terms must match the steps by which writeAdapterList advances `next`, or it would write
  // past the size reported. The alias counts twice because it is stored as both friendly name and
  // description.
  return static_cast<ULONG>(sizeof(IP_ADAPTER_ADDRESSES) +
                            addresses * (sizeof(IP_ADAPTER_UNICAST_ADDRESS) +
                                         roundUp(sizeof(SOCKADDR_INET))) +
                            roundUp(adapter.name.size() + 1) +
                            2 * roundUp((adapter.alias.size() + 1) * sizeof(wchar_t)));
}

// Lays everything out in the caller's one block, with pointers into that same block. `size` must
// be at least what adapterListSize gives for the same adapter and number of rows.
void writeAdapterList(const Adapter& adapter, const std::vector<MIB_UNICASTIPADDRESS_ROW>& rows,
                      uint8_t* buffer, ULONG size, bool strayPointer) {
  // The zeroes also end the lists: `Next` stays null in the adapter and in the last unicast entry,
  // and so does `FirstUnicastAddress` when there are no rows.
  std::memset(buffer, 0, size);
  auto* entry = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer);
  uint8_t* next = buffer + sizeof(IP_ADAPTER_ADDRESSES);
  entry->Length = sizeof(IP_ADAPTER_ADDRESSES);
  entry->IfIndex = adapter.index;
  entry->Luid = adapter.luid;
  entry->IfType = IF_TYPE_ETHERNET_CSMACD;
  entry->OperStatus = IfOperStatusUp;
  entry->Mtu = 1500;
  entry->Ipv4Metric = 25;
  entry->Ipv6Metric = 25;
  IP_ADAPTER_UNICAST_ADDRESS** link = &entry->FirstUnicastAddress;
  for (const MIB_UNICASTIPADDRESS_ROW& row : rows) {
    auto* unicast = reinterpret_cast<IP_ADAPTER_UNICAST_ADDRESS*>(next);
    next += sizeof(IP_ADAPTER_UNICAST_ADDRESS);
    // The whole union is copied and its full room reserved, while the length stated below is that
    // of the family's own sockaddr.
    std::memcpy(next, &row.Address, sizeof row.Address);
    unicast->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
    unicast->Address.lpSockaddr = reinterpret_cast<sockaddr*>(next);
    unicast->Address.iSockaddrLength =
        row.Address.si_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    unicast->OnLinkPrefixLength = row.OnLinkPrefixLength;
    next += roundUp(sizeof(SOCKADDR_INET));
    *link = unicast;
    link = &unicast->Next;
  }
  // The address lands 64 bytes past the end of the caller's buffer, while its stated length stays
  // plausible, so only a bounds check on the pointer notices it.
  if (strayPointer && entry->FirstUnicastAddress != nullptr) {
    entry->FirstUnicastAddress->Address.lpSockaddr = reinterpret_cast<sockaddr*>(buffer + size + 64);
  }
  entry->AdapterName = reinterpret_cast<char*>(next);
  std::memcpy(next, adapter.name.c_str(), adapter.name.size() + 1);
  next += roundUp(adapter.name.size() + 1);
  for (PWCHAR* text : {&entry->FriendlyName, &entry->Description}) {
    *text = reinterpret_cast<PWCHAR>(next);
    std::memcpy(next, adapter.alias.c_str(), (adapter.alias.size() + 1) * sizeof(wchar_t));
    next += roundUp((adapter.alias.size() + 1) * sizeof(wchar_t));
  }
}

}  // namespace

DOUBLE_EXPORT ULONG WINAPI GetAdaptersAddresses(ULONG family, ULONG flags, PVOID,
                                                PIP_ADAPTER_ADDRESSES list, PULONG size) {
  if (DWORD code = enter("GetAdaptersAddresses",
                         "GetAdaptersAddresses family=" + std::to_string(family) +
                             " flags=" + std::to_string(flags) + " size=" + std::to_string(*size))) {
    return code;
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Only the first adapter is ever listed, so the machine must have at least one.
  const Adapter& adapter = s.machine.adapters.front();
  std::vector<MIB_UNICASTIPADDRESS_ROW> rows;
  for (const MIB_UNICASTIPADDRESS_ROW& row : s.machine.addresses) {
    const bool wanted = family == AF_UNSPEC || row.Address.si_family == family;
    if ((flags & GAA_FLAG_SKIP_UNICAST) == 0 && wanted &&
        row.InterfaceLuid.Value == adapter.luid.Value) {
      rows.push_back(row);
    }
  }
  // Growth adds up over calls: with 100, the first call needs 100 bytes extra and the second 200,
  // so a retry with exactly the size just reported overflows again.
  s.adapterGrowthSoFar += s.misbehaviour.adapterGrowth;
  const ULONG needed = adapterListSize(adapter, rows.size()) + s.adapterGrowthSoFar;
  if (list == nullptr || *size < needed) {
    *size = needed;
    return ERROR_BUFFER_OVERFLOW;
  }
  // The caller's full size is passed, not `needed`, so that the stray pointer falls outside the
  // real buffer.
  writeAdapterList(adapter, rows, reinterpret_cast<uint8_t*>(list), *size,
                   s.misbehaviour.strayPointer);
  return NO_ERROR;
}

DOUBLE_EXPORT DWORD WINAPI GetBestInterfaceEx(struct sockaddr* destination, PDWORD index) {
  SOCKADDR_INET to{};
  // The generic sockaddr is copied by its family's size, because reading a whole SOCKADDR_INET
  // could run past a shorter IPv4 one.
  std::memcpy(&to, destination,
              destination->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  if (DWORD code = enter("GetBestInterfaceEx", "GetBestInterfaceEx destination=" + addressText(to))) {
    return code;
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  const MIB_IPFORWARD_ROW2* route = bestRoute(s.machine, 0, to);
  if (route == nullptr) return ERROR_NOT_FOUND;
  *index = route->InterfaceIndex;
  return NO_ERROR;
}

DOUBLE_EXPORT NETIO_STATUS WINAPI GetBestRoute2(NET_LUID* luid, NET_IFINDEX index,
                                                const SOCKADDR_INET* source,
                                                const SOCKADDR_INET* destination, ULONG options,
                                                PMIB_IPFORWARD_ROW2 best, SOCKADDR_INET* bestSource) {
  // The index, source and options are only recorded; the lookup below uses the LUID and
  // destination alone.
  const std::string line = "GetBestRoute2 luid=" + (luid ? luidText(*luid) : std::string("none")) +
                           " index=" + std::to_string(index) + " source=" +
                           (source ? addressText(*source) : std::string("none")) +
                           " destination=" + addressText(*destination) +
                           " options=" + std::to_string(options);
  if (DWORD code = enter("GetBestRoute2", line)) return code;
  State& s = state();
  std::lock_guard lock(s.mutex);
  const MIB_IPFORWARD_ROW2* route = bestRoute(s.machine, luid ? luid->Value : 0, *destination);
  if (route == nullptr) return ERROR_NETWORK_UNREACHABLE;
  // A route counts only if its interface holds an address of the destination's family; the first
  // such address becomes the source. Both outputs are written together, and only on success.
  for (const MIB_UNICASTIPADDRESS_ROW& address : s.machine.addresses) {
    if (address.InterfaceLuid.Value == route->InterfaceLuid.Value &&
        address.Address.si_family == destination->si_family) {
      *best = *route;
      *bestSource = address.Address;
      return NO_ERROR;
    }
  }
  return ERROR_NETWORK_UNREACHABLE;
}

// The caller's row is both the question and the answer: its address is looked up, and the hardware
// address is filled in place.
DOUBLE_EXPORT NETIO_STATUS WINAPI ResolveIpNetEntry2(PMIB_IPNET_ROW2 row, const SOCKADDR_INET*) {
  if (DWORD code = enter("ResolveIpNetEntry2", "ResolveIpNetEntry2 luid=" +
                                                   luidText(row->InterfaceLuid) +
                                                   " address=" + addressText(row->Address))) {
    return code;
  }
  // The gateway of the double's machine answers; nothing else does.
  if (addressText(row->Address) != "192.168.1.1") return ERROR_BAD_NET_NAME;
  const uint8_t mac[] = {0x00, 0x15, 0x5D, 0xFE, 0x00, 0x01};
  std::memcpy(row->PhysicalAddress, mac, sizeof mac);
  row->PhysicalAddressLength = sizeof mac;
  return NO_ERROR;
}
