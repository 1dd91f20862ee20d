// The owner-module tables' bytes as IP Helper writes them, read into the port's rows, and the rows
// written back for the owner-module calls. What IP Helper wrote is checked before it is read: a
// count beyond the bytes given, or a string outside its buffer or without its terminator, is
// ERROR_INVALID_DATA.
#pragma once

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <cstdint>
#include <span>
#include <vector>

#include "platform/owner_tables.h"

namespace hl::owner_rows {

// The table of `family` (kAfInet, kAfInet6) in `table`, the bytes the call was given: 0,
// ERROR_INVALID_DATA, or ERROR_INVALID_PARAMETER for another family. `rows` keeps its storage.
uint32_t readTcpTable(std::span<const uint8_t> table, uint16_t family,
                      std::vector<TcpOwnerModuleRow>& rows);
uint32_t readUdpTable(std::span<const uint8_t> table, uint16_t family,
                      std::vector<UdpOwnerModuleRow>& rows);

// The system's row that a row was read from.
MIB_TCPROW_OWNER_MODULE tcp4Row(const TcpOwnerModuleRow& row);
MIB_TCP6ROW_OWNER_MODULE tcp6Row(const TcpOwnerModuleRow& row);
MIB_UDPROW_OWNER_MODULE udp4Row(const UdpOwnerModuleRow& row);
MIB_UDP6ROW_OWNER_MODULE udp6Row(const UdpOwnerModuleRow& row);

// TCPIP_OWNER_MODULE_BASIC_INFO at the start of `buffer`, whose strings must lie within it: 0 or
// ERROR_INVALID_DATA. A null pointer leaves its string absent.
uint32_t readBasicInfo(std::span<const uint8_t> buffer, OwnerModuleBasicInfo& info);

}  // namespace hl::owner_rows
