// A test-only stand-in for iphlpapi.dll: the calls the IP Helper backend makes, on the double's
// small machine, each recorded with its decoded arguments. A test binds the backend's table of
// calls to this library in place of the system's.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "tests/windows_doubles/iphlpapi/double_control.h"
#include "tests/windows_doubles/iphlpapi/double_state.h"

// Answers network-configuration calls from one in-memory State, reached through state() and
// guarded by its mutex. Most calls describe their arguments to enter first and return at once if
// it gives a nonzero code, so a refused call leaves the machine and the caller's row alone.
// Otherwise they lock the mutex, look up or change State::machine, and report changes through
// machineChangedLocked. Interface and route changes are also raised as notifications, after the
// lock is released. Tables are built by tableOf and must come back through FreeMibTable, which
// keeps the count of outstanding tables right.
#define DOUBLE_EXPORT extern "C" __declspec(dllexport)

using namespace iphlpapi_double;

namespace {

// A family outside the three named ones prints as its number, so the foreign family 99 shows as
// "99".
std::string familyText(ADDRESS_FAMILY family) {
  return family == AF_INET ? "ipv4" : family == AF_INET6 ? "ipv6" : family == AF_UNSPEC ? "unspec"
                                                                    : std::to_string(family);
}

// Besides feeding the record, this text is the duplicate key in CreateIpForwardEntry2: adding or
// dropping a field here also changes which routes count as the same.
std::string routeText(const MIB_IPFORWARD_ROW2& row) {
  return "luid=" + luidText(row.InterfaceLuid) + " destination=" +
         addressText(row.DestinationPrefix.Prefix) + "/" +
         std::to_string(row.DestinationPrefix.PrefixLength) + " next-hop=" +
         addressText(row.NextHop) + " metric=" + std::to_string(row.Metric);
}

std::string unicastText(const MIB_UNICASTIPADDRESS_ROW& row) {
  return "luid=" + luidText(row.InterfaceLuid) + " address=" + addressText(row.Address) + "/" +
         std::to_string(row.OnLinkPrefixLength);
}

std::string wide(const wchar_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out += static_cast<char>(*text < 128 ? *text : '?');
  return out;
}

// Equality is that of the printed form, so two addresses differ only where addressText prints them
// differently.
bool sameAddress(const SOCKADDR_INET& a, const SOCKADDR_INET& b) {
  return addressText(a) == addressText(b);
}

// The pointer leads into machine.adapters, so it is good only while the caller holds the state's
// mutex. Null means that no adapter has this LUID.
const Adapter* adapterOf(const Machine& machine, NET_LUID luid) {
  for (const Adapter& a : machine.adapters) {
    if (a.luid.Value == luid.Value) return &a;
  }
  return nullptr;
}

// An adapter has a separate row for each family, so both keys must match. The pointer is writable
// because SetIpInterfaceEntry replaces the row in place.
MIB_IPINTERFACE_ROW* interfaceOf(Machine& machine, NET_LUID luid, ADDRESS_FAMILY family) {
  for (MIB_IPINTERFACE_ROW& row : machine.interfaces) {
    if (row.InterfaceLuid.Value == luid.Value && row.Family == family) return &row;
  }
  return nullptr;
}

// A table as the system gives it: one allocation of the count and the rows, freed by
// FreeMibTable; with misbehaviour, a row of family 99 first and filled rows past the count.
template <typename TableType, typename Row>
TableType* tableOf(std::vector<Row> rows) {
  // The caller must already hold s.mutex: the misbehaviour settings and the table count are used
  // here without locking.
  State& s = state();
  if (s.misbehaviour.foreignRow) {
    // Copying the first real row leaves the family as the one thing that marks the row as foreign;
    // an empty table gets a zeroed row instead.
    Row foreign = rows.empty() ? Row{} : rows.front();
    if constexpr (std::is_same_v<Row, MIB_IPFORWARD_ROW2>) {
      foreign.DestinationPrefix.Prefix.si_family = 99;
      foreign.NextHop.si_family = 99;
    } else {
      foreign.Address.si_family = 99;
    }
    rows.insert(rows.begin(), foreign);
  }
  // Taken after the foreign row is added and before the extra ones. With two routes, a foreign row
  // and extraRows of 3, NumEntries says 3 while six rows are written, the last three being copies
  // of rows[2].
  const size_t stated = rows.size();
  // Past the count, copies of a real row: a reader that went on would find more rows.
  for (unsigned i = 0; i < s.misbehaviour.extraRows && !rows.empty(); ++i) {
    rows.push_back(rows[stated - 1]);
  }
  // Measured from the offset of Table, since alignment may leave a gap between the count and the
  // first row. Room for at least one row keeps an empty table as large as the declared struct.
  const size_t bytes =
      offsetof(TableType, Table) + sizeof(Row) * std::max<size_t>(rows.size(), 1);
  // Must stay paired with the HeapFree on the process heap in FreeMibTable.
  auto* table = static_cast<TableType*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes));
  table->NumEntries = static_cast<ULONG>(stated);
  std::copy(rows.begin(), rows.end(), table->Table);
  ++s.outstandingTables;
  return table;
}

// A route's family is read from its destination prefix, not from its next hop. AF_UNSPEC accepts
// every row, whatever its family.
template <typename Row>
bool ofFamily(const Row& row, ADDRESS_FAMILY family) {
  if constexpr (std::is_same_v<Row, MIB_IPFORWARD_ROW2>) {
    return family == AF_UNSPEC || row.DestinationPrefix.Prefix.si_family == family;
  } else {
    return family == AF_UNSPEC || row.Address.si_family == family;
  }
}

}  // namespace

DOUBLE_EXPORT NETIO_STATUS WINAPI GetIfEntry2(PMIB_IF_ROW2 row) {
  if (DWORD code = enter("GetIfEntry2", "GetIfEntry2 luid=" + luidText(row->InterfaceLuid))) {
    return code;
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  const Adapter* adapter = adapterOf(s.machine, row->InterfaceLuid);
  if (adapter == nullptr) return ERROR_FILE_NOT_FOUND;
  // The LUID is the caller's lookup key and the next statement wipes the row, so it is saved first
  // and put back.
  const NET_LUID luid = row->InterfaceLuid;
  *row = MIB_IF_ROW2{};
  row->InterfaceLuid = luid;
  row->InterfaceIndex = adapter->index;
  // wcsncpy adds no terminator when the alias fills the limit. Alias has one element more than
  // IF_MAX_STRING_SIZE, and the row was zeroed above, so the text still ends in a null.
  std::wcsncpy(row->Alias, adapter->alias.c_str(), IF_MAX_STRING_SIZE);
  row->OperStatus = IfOperStatusUp;
  row->Mtu = adapter->linkMtu;
  return NO_ERROR;
}

// Family and InterfaceLuid are inputs; on success the whole row is replaced by the held one, and
// on an error it stays as the caller passed it.
DOUBLE_EXPORT NETIO_STATUS WINAPI GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
  if (DWORD code = enter("GetIpInterfaceEntry", "GetIpInterfaceEntry family=" +
                                                    familyText(row->Family) +
                                                    " luid=" + luidText(row->InterfaceLuid))) {
    return code;
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  const MIB_IPINTERFACE_ROW* found = interfaceOf(s.machine, row->InterfaceLuid, row->Family);
  if (found == nullptr) return ERROR_NOT_FOUND;
  *row = *found;
  return NO_ERROR;
}

DOUBLE_EXPORT NETIO_STATUS WINAPI SetIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
  // Built from the caller's row before any check, so it shows what was asked for, not what was
  // stored. With an automatic metric the Metric number is left out of the text.
  const std::string line =
      "SetIpInterfaceEntry family=" + familyText(row->Family) + " luid=" +
      luidText(row->InterfaceLuid) + " mtu=" + std::to_string(row->NlMtu) + " metric=" +
      (row->UseAutomaticMetric ? std::string("automatic") : std::to_string(row->Metric)) +
      " router-discovery=" + std::to_string(row->RouterDiscoveryBehavior) +
      " dad=" + std::to_string(row->DadTransmits) +
      " site-prefix=" + std::to_string(row->SitePrefixLength);
  if (DWORD code = enter("SetIpInterfaceEntry", line)) return code;
  // Filled under the lock and used after it, so raiseInterface runs with the mutex free and with a
  // row that later changes cannot alter.
  MIB_IPINTERFACE_ROW changed;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    MIB_IPINTERFACE_ROW* found = interfaceOf(s.machine, row->InterfaceLuid, row->Family);
    if (found == nullptr) return ERROR_NOT_FOUND;
    // An IPv4 row must carry a site prefix length of 0. A caller that reads a row with 64 there,
    // edits the MTU and writes it back gets this error, and the held row stays unchanged.
    if (row->Family == AF_INET && row->SitePrefixLength != 0) return ERROR_INVALID_PARAMETER;
    *found = *row;
    changed = *found;
    machineChangedLocked(s);
  }
  raiseInterface(changed, MibParameterNotification);
  return NO_ERROR;
}

DOUBLE_EXPORT NETIO_STATUS WINAPI GetUnicastIpAddressTable(ADDRESS_FAMILY family,
                                                           PMIB_UNICASTIPADDRESS_TABLE* table) {
  if (DWORD code = enter("GetUnicastIpAddressTable",
                         "GetUnicastIpAddressTable family=" + familyText(family))) {
    return code;
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  // The matching rows are copied, so the rows tableOf may add do not reach the machine itself.
  std::vector<MIB_UNICASTIPADDRESS_ROW> rows;
  for (const auto& row : s.machine.addresses) {
    if (ofFamily(row, family)) rows.push_back(row);
  }
  *table = tableOf<MIB_UNICASTIPADDRESS_TABLE>(std::move(rows));
  return NO_ERROR;
}

DOUBLE_EXPORT VOID WINAPI InitializeUnicastIpAddressEntry(PMIB_UNICASTIPADDRESS_ROW row) {
  *row = MIB_UNICASTIPADDRESS_ROW{};
  row->PrefixOrigin = IpPrefixOriginManual;
  row->SuffixOrigin = IpSuffixOriginManual;
  // All bits set means a lifetime that does not run out.
  row->ValidLifetime = 0xFFFFFFFF;
  row->PreferredLifetime = 0xFFFFFFFF;
  row->DadState = IpDadStatePreferred;
}

DOUBLE_EXPORT NETIO_STATUS WINAPI CreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
  if (DWORD code = enter("CreateUnicastIpAddressEntry",
                         "CreateUnicastIpAddressEntry " + unicastText(*row))) {
    return code;
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  // The interface must exist for the address's own family; an adapter with just an IPv4 row takes
  // no IPv6 address.
  if (interfaceOf(s.machine, row->InterfaceLuid, row->Address.si_family) == nullptr) {
    return ERROR_NOT_FOUND;
  }
  // Addresses are unique across the whole machine: the same address is refused on another adapter
  // too, or with another prefix length.
  for (const auto& held : s.machine.addresses) {
    if (sameAddress(held.Address, row->Address)) return ERROR_OBJECT_ALREADY_EXISTS;
  }
  s.machine.addresses.push_back(*row);
  machineChangedLocked(s);
  return NO_ERROR;
}

DOUBLE_EXPORT NETIO_STATUS WINAPI DeleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
  if (DWORD code = enter("DeleteUnicastIpAddressEntry",
                         "DeleteUnicastIpAddressEntry " + unicastText(*row))) {
    return code;
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  // The prefix length is not compared, so a caller can delete an address knowing just its LUID and
  // value.
  const auto erased = std::erase_if(s.machine.addresses, [&](const MIB_UNICASTIPADDRESS_ROW& held) {
    return held.InterfaceLuid.Value == row->InterfaceLuid.Value &&
           sameAddress(held.Address, row->Address);
  });
  if (erased == 0) return ERROR_NOT_FOUND;
  machineChangedLocked(s);
  return NO_ERROR;
}

DOUBLE_EXPORT NETIO_STATUS WINAPI GetIpForwardTable2(ADDRESS_FAMILY family,
                                                     PMIB_IPFORWARD_TABLE2* table) {
  if (DWORD code = enter("GetIpForwardTable2", "GetIpForwardTable2 family=" + familyText(family))) {
    return code;
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::vector<MIB_IPFORWARD_ROW2> rows;
  for (const auto& row : s.machine.routes) {
    if (ofFamily(row, family)) rows.push_back(row);
  }
  *table = tableOf<MIB_IPFORWARD_TABLE2>(std::move(rows));
  return NO_ERROR;
}

DOUBLE_EXPORT VOID WINAPI InitializeIpForwardEntry(PMIB_IPFORWARD_ROW2 row) {
  *row = MIB_IPFORWARD_ROW2{};
  row->ValidLifetime = 0xFFFFFFFF;
  row->PreferredLifetime = 0xFFFFFFFF;
  row->Protocol = static_cast<NL_ROUTE_PROTOCOL>(3);  // MIB_IPPROTO_NETMGMT
  row->Origin = NlroManual;
}

DOUBLE_EXPORT NETIO_STATUS WINAPI CreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  if (DWORD code = enter("CreateIpForwardEntry2", "CreateIpForwardEntry2 " + routeText(*row))) {
    return code;
  }
  MIB_IPFORWARD_ROW2 added = *row;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const MIB_IPINTERFACE_ROW* ipInterface =
        interfaceOf(s.machine, row->InterfaceLuid, row->DestinationPrefix.Prefix.si_family);
    if (ipInterface == nullptr) return ERROR_NOT_FOUND;
    for (const auto& held : s.machine.routes) {
      // The metric is part of the text: the same destination and next hop may be held with metric
      // 5 and again with metric 10, but not twice with 5.
      if (routeText(held) == routeText(*row)) return ERROR_OBJECT_ALREADY_EXISTS;
    }
    // The index comes from the held interface, so a caller needs to give just the LUID, and
    // whatever index it passed is replaced.
    added.InterfaceIndex = ipInterface->InterfaceIndex;
    s.machine.routes.push_back(added);
    machineChangedLocked(s);
  }
  raiseRoute(&added, MibAddInstance);
  return NO_ERROR;
}

DOUBLE_EXPORT NETIO_STATUS WINAPI DeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  if (DWORD code = enter("DeleteIpForwardEntry2", "DeleteIpForwardEntry2 " + routeText(*row))) {
    return code;
  }
  MIB_IPFORWARD_ROW2 removed;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The metric is not part of the match. With the same route held at metrics 5 and 10, one call
    // removes whichever was added first and leaves the other.
    auto it = std::find_if(s.machine.routes.begin(), s.machine.routes.end(), [&](const auto& r) {
      return r.InterfaceLuid.Value == row->InterfaceLuid.Value &&
             r.DestinationPrefix.PrefixLength == row->DestinationPrefix.PrefixLength &&
             sameAddress(r.DestinationPrefix.Prefix, row->DestinationPrefix.Prefix) &&
             sameAddress(r.NextHop, row->NextHop);
    });
    if (it == s.machine.routes.end()) return ERROR_NOT_FOUND;
    // Copied before erase invalidates the iterator. The notification then carries the held row,
    // with its real metric and index, not the caller's.
    removed = *it;
    s.machine.routes.erase(it);
    machineChangedLocked(s);
  }
  raiseRoute(&removed, MibDeleteInstance);
  return NO_ERROR;
}

// Bypasses enter, so there is no code that could stop the free. The lock covers the record and the
// count that tableOf raised; the memory itself belongs to the caller.
DOUBLE_EXPORT VOID WINAPI FreeMibTable(PVOID memory) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    recordLocked(s, "FreeMibTable");
    --s.outstandingTables;
  }
  HeapFree(GetProcessHeap(), 0, memory);
}

// Neither recorded nor passed through enter, so it leaves no line in the record; the index
// conversion below works the same way.
DOUBLE_EXPORT NETIO_STATUS WINAPI ConvertInterfaceLuidToGuid(const NET_LUID* luid, GUID* guid) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const Adapter* adapter = adapterOf(s.machine, *luid);
  if (adapter == nullptr) return ERROR_FILE_NOT_FOUND;
  *guid = adapter->guid;
  return NO_ERROR;
}

DOUBLE_EXPORT NETIO_STATUS WINAPI ConvertInterfaceLuidToIndex(const NET_LUID* luid,
                                                              PNET_IFINDEX index) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const Adapter* adapter = adapterOf(s.machine, *luid);
  if (adapter == nullptr) return ERROR_FILE_NOT_FOUND;
  *index = adapter->index;
  return NO_ERROR;
}

DOUBLE_EXPORT DWORD WINAPI SetInterfaceDnsSettings(GUID adapterGuid,
                                                  const hl::DnsInterfaceSettings* settings) {
  const std::string servers = wide(settings->NameServer);
  const std::string search = wide(settings->SearchList);
  // Room for "0x", 16 hex digits and the terminator, 19 bytes at most.
  char flags[24];
  std::snprintf(flags, sizeof flags, "0x%llX", static_cast<unsigned long long>(settings->Flags));
  // Just the first field of the GUID goes into the record, while the lookup below compares all of
  // it.
  if (DWORD code = enter("SetInterfaceDnsSettings",
                         "SetInterfaceDnsSettings interface=" + std::to_string(adapterGuid.Data1) +
                             " version=" + std::to_string(settings->Version) + " flags=" + flags +
                             " servers=" + servers + " search=" + search)) {
    return code;
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  for (const Adapter& adapter : s.machine.adapters) {
    if (std::memcmp(&adapter.guid, &adapterGuid, sizeof adapterGuid) != 0) continue;
    // The IPv6 flag is part of the key, so an adapter's IPv4 and IPv6 settings are held apart and
    // each call replaces one of them. No servers with the search list "corp" is stored as "|corp".
    s.machine.dns[{adapter.luid.Value, (settings->Flags & hl::kDnsSettingIpv6) != 0}] =
        servers + "|" + search;
    machineChangedLocked(s);
    return NO_ERROR;
  }
  return ERROR_NOT_FOUND;
}
