#include "platform/windows/windows_owner_tables.h"

#include "base/error.h"
#include "platform/iphelper.h"
#include "platform/windows/iphlpapi_calls.h"
#include "platform/windows/owner_module_rows.h"

namespace hl {
namespace {

// A module name and path take at most 32767 units each: a larger answer is not an owner's.
constexpr uint32_t kLargestOwnerInfo = 256 * 1024;

bool knownFamily(uint16_t family) {
  return family == kAfInet || family == kAfInet6;
}

std::span<const uint8_t> firstBytes(const std::vector<uint64_t>& words, uint32_t size) {
  return {reinterpret_cast<const uint8_t*>(words.data()), size};
}

// Fetches a table into `buffer` with `size` bytes offered, then reads it with `read`.
template <class Fetch, class Read>
uint32_t fetchTable(std::vector<uint64_t>& buffer, uint32_t& size, Fetch fetch, Read read) {
  if (buffer.size() * sizeof(uint64_t) < size) buffer.resize((size + 7) / 8);
  DWORD offered = size;
  const DWORD result = fetch(size == 0 ? nullptr : buffer.data(), &offered);
  if (result == ERROR_INSUFFICIENT_BUFFER) size = offered;
  if (result != NO_ERROR) return result;
  return read(firstBytes(buffer, size));
}

// One owner-module call: with no `info`, only the size it needs; otherwise into a buffer of
// `size` bytes, read back into `info`.
template <class Mib, class Call>
uint32_t ownerModule(Call* call, Mib mib, OwnerModuleBasicInfo* info, uint32_t& size) {
  if (call == nullptr) return win::kProcNotFound;
  if (info == nullptr) {
    DWORD needed = 0;
    const DWORD result = call(&mib, TCPIP_OWNER_MODULE_INFO_BASIC, nullptr, &needed);
    if (result == ERROR_INSUFFICIENT_BUFFER) size = needed;
    return result;
  }
  if (size > kLargestOwnerInfo) return win::kInvalidData;
  std::vector<uint64_t> buffer((size + 7) / 8);
  DWORD given = size;
  const DWORD result = call(&mib, TCPIP_OWNER_MODULE_INFO_BASIC, buffer.data(), &given);
  if (result == ERROR_INSUFFICIENT_BUFFER) size = given;
  if (result != NO_ERROR) return result;
  return owner_rows::readBasicInfo(firstBytes(buffer, size), *info);
}

}  // namespace

WindowsOwnerTables::TableBuffer& WindowsOwnerTables::bufferOf(bool tcp, uint16_t family) {
  return buffers_[(tcp ? 0 : 2) + (family == kAfInet ? 0 : 1)];
}

uint32_t WindowsOwnerTables::getExtendedTcpTable(uint16_t family,
                                                 std::vector<TcpOwnerModuleRow>& rows,
                                                 uint32_t& size) {
  if (calls_.GetExtendedTcpTable == nullptr) return win::kProcNotFound;
  if (!knownFamily(family)) return win::kInvalidParameter;
  TableBuffer& buffer = bufferOf(true, family);
  std::lock_guard lock(buffer.mutex);
  return fetchTable(
      buffer.words, size,
      [&](void* table, DWORD* offered) {
        return calls_.GetExtendedTcpTable(table, offered, FALSE, family,
                                          TCP_TABLE_OWNER_MODULE_CONNECTIONS, 0);
      },
      [&](std::span<const uint8_t> table) {
        return owner_rows::readTcpTable(table, family, rows);
      });
}

uint32_t WindowsOwnerTables::getExtendedUdpTable(uint16_t family,
                                                 std::vector<UdpOwnerModuleRow>& rows,
                                                 uint32_t& size) {
  if (calls_.GetExtendedUdpTable == nullptr) return win::kProcNotFound;
  if (!knownFamily(family)) return win::kInvalidParameter;
  TableBuffer& buffer = bufferOf(false, family);
  std::lock_guard lock(buffer.mutex);
  return fetchTable(
      buffer.words, size,
      [&](void* table, DWORD* offered) {
        return calls_.GetExtendedUdpTable(table, offered, FALSE, family, UDP_TABLE_OWNER_MODULE, 0);
      },
      [&](std::span<const uint8_t> table) {
        return owner_rows::readUdpTable(table, family, rows);
      });
}

uint32_t WindowsOwnerTables::getOwnerModuleFromTcpEntry(uint16_t family,
                                                        const TcpOwnerModuleRow& row,
                                                        OwnerModuleBasicInfo* info,
                                                        uint32_t& size) {
  if (family == kAfInet) {
    return ownerModule(calls_.GetOwnerModuleFromTcpEntry, owner_rows::tcp4Row(row), info, size);
  }
  if (family == kAfInet6) {
    return ownerModule(calls_.GetOwnerModuleFromTcp6Entry, owner_rows::tcp6Row(row), info, size);
  }
  return win::kInvalidParameter;
}

uint32_t WindowsOwnerTables::getOwnerModuleFromUdpEntry(uint16_t family,
                                                        const UdpOwnerModuleRow& row,
                                                        OwnerModuleBasicInfo* info,
                                                        uint32_t& size) {
  if (family == kAfInet) {
    return ownerModule(calls_.GetOwnerModuleFromUdpEntry, owner_rows::udp4Row(row), info, size);
  }
  if (family == kAfInet6) {
    return ownerModule(calls_.GetOwnerModuleFromUdp6Entry, owner_rows::udp6Row(row), info, size);
  }
  return win::kInvalidParameter;
}

}  // namespace hl
