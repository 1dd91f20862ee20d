// What the addon's cases in node.exe need of the double: its owner-module tables (IPv4 TCP
// connections with their modules; every UDP table and the IPv6 TCP table empty), a VPN adapter,
// and the calls node.exe imports besides the IP Helper backend's, so that the double can stand in
// for the system's library under node.exe. The owners live apart
// from the machine, for the process's life.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// clang-format off
#include "tests/windows_doubles/iphlpapi/double_state.h"
#include "tests/windows_doubles/iphlpapi/double_node_host.h"
// clang-format on
#include "base/ip.h"

#define DOUBLE_EXPORT extern "C" __declspec(dllexport)

namespace {

struct Owner {
  MIB_TCPROW_OWNER_MODULE row;
  std::wstring name;
  std::wstring path;
};

struct Owners {
  std::mutex mutex;  // guards connections
  std::vector<Owner> connections;
};

Owners& owners() {
  static Owners o;
  return o;
}

// Ports travel in network order in the low bytes of their DWORD.
DWORD storedPort(USHORT port) {
  return static_cast<DWORD>((port >> 8) | ((port & 0xFF) << 8));
}

DWORD ipv4(const char* text) {
  DWORD stored = 0;
  if (auto address = hl::IpAddress::parseV4(text)) std::memcpy(&stored, address->bytes(), 4);
  return stored;
}

// A table of `count` rows of `rowSize` bytes taken from `rows`, or the size it needs.
DWORD fillTable(PVOID table, PDWORD size, DWORD count, const void* rows, size_t rowSize) {
  const DWORD needed = static_cast<DWORD>(8 + count * rowSize);
  if (table == nullptr || *size < needed) {
    *size = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  std::memset(table, 0, needed);
  std::memcpy(table, &count, sizeof count);
  if (count > 0) std::memcpy(static_cast<char*>(table) + 8, rows, count * rowSize);
  return NO_ERROR;
}

}  // namespace

DOUBLE_EXPORT void WINAPI IphlpDoubleAddTcpOwner(DWORD pid, const wchar_t* modulePath,
                                                 const char* local, USHORT localPort,
                                                 const char* remote, USHORT remotePort) {
  Owner owner{};
  owner.row.dwState = MIB_TCP_STATE_ESTAB;
  owner.row.dwLocalAddr = ipv4(local);
  owner.row.dwLocalPort = storedPort(localPort);
  owner.row.dwRemoteAddr = ipv4(remote);
  owner.row.dwRemotePort = storedPort(remotePort);
  owner.row.dwOwningPid = pid;
  owner.path = modulePath;
  owner.name = owner.path.substr(owner.path.find_last_of(L'\\') + 1);
  std::lock_guard lock(owners().mutex);
  owners().connections.push_back(std::move(owner));
}

DOUBLE_EXPORT void WINAPI IphlpDoubleAddVpn() {
  iphlpapi_double::State& s = iphlpapi_double::state();
  std::lock_guard lock(s.mutex);
  iphlpapi_double::addVpn(s.machine);
}

DOUBLE_EXPORT DWORD WINAPI GetExtendedTcpTable(PVOID table, PDWORD size, BOOL, ULONG family,
                                               TCP_TABLE_CLASS tableClass, ULONG) {
  iphlpapi_double::enter("GetExtendedTcpTable",
                         "GetExtendedTcpTable family=" + std::to_string(family));
  if (tableClass != TCP_TABLE_OWNER_MODULE_CONNECTIONS) return ERROR_INVALID_PARAMETER;
  if (family != AF_INET) return fillTable(table, size, 0, nullptr, 0);
  std::lock_guard lock(owners().mutex);
  std::vector<MIB_TCPROW_OWNER_MODULE> rows;
  for (const Owner& o : owners().connections) rows.push_back(o.row);
  return fillTable(table, size, static_cast<DWORD>(rows.size()), rows.data(), sizeof rows[0]);
}

DOUBLE_EXPORT DWORD WINAPI GetExtendedUdpTable(PVOID table, PDWORD size, BOOL, ULONG,
                                               UDP_TABLE_CLASS tableClass, ULONG) {
  if (tableClass != UDP_TABLE_OWNER_MODULE) return ERROR_INVALID_PARAMETER;
  return fillTable(table, size, 0, nullptr, 0);
}

// The owner of a row, the structure first and both strings after it, as Windows lays them out.
DOUBLE_EXPORT DWORD WINAPI GetOwnerModuleFromTcpEntry(PMIB_TCPROW_OWNER_MODULE entry,
                                                      TCPIP_OWNER_MODULE_INFO_CLASS, PVOID buffer,
                                                      PDWORD size) {
  std::lock_guard lock(owners().mutex);
  for (const Owner& o : owners().connections) {
    if (std::memcmp(&o.row, entry, sizeof o.row) != 0) continue;
    const size_t nameBytes = (o.name.size() + 1) * sizeof(wchar_t);
    const size_t pathBytes = (o.path.size() + 1) * sizeof(wchar_t);
    const DWORD needed =
        static_cast<DWORD>(sizeof(TCPIP_OWNER_MODULE_BASIC_INFO) + nameBytes + pathBytes);
    if (buffer == nullptr || *size < needed) {
      *size = needed;
      return ERROR_INSUFFICIENT_BUFFER;
    }
    auto* info = static_cast<TCPIP_OWNER_MODULE_BASIC_INFO*>(buffer);
    auto* strings = reinterpret_cast<char*>(info + 1);
    std::memcpy(strings, o.name.c_str(), nameBytes);
    std::memcpy(strings + nameBytes, o.path.c_str(), pathBytes);
    info->pModuleName = reinterpret_cast<PWCHAR>(strings);
    info->pModulePath = reinterpret_cast<PWCHAR>(strings + nameBytes);
    return NO_ERROR;
  }
  return ERROR_NOT_FOUND;
}

// What node.exe imports that no test here reaches: answered as a machine without the interface.
DOUBLE_EXPORT PCHAR WINAPI if_indextoname(NET_IFINDEX, PCHAR) {
  return nullptr;
}
DOUBLE_EXPORT NET_IFINDEX WINAPI if_nametoindex(PCSTR) {
  return 0;
}
DOUBLE_EXPORT NETIO_STATUS WINAPI ConvertInterfaceLuidToNameW(const NET_LUID*, PWSTR, SIZE_T) {
  return ERROR_NOT_FOUND;
}
DOUBLE_EXPORT NETIO_STATUS WINAPI ConvertInterfaceIndexToLuid(NET_IFINDEX, PNET_LUID) {
  return ERROR_NOT_FOUND;
}
