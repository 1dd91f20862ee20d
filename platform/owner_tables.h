// The owner-module tables of IP Helper: the system's TCP connections and UDP endpoints with the
// process and module that own each (GetExtendedTcpTable / GetExtendedUdpTable with the
// owner-module classes, GetOwnerModuleFromTcpEntry and its three siblings).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hl {

inline constexpr uint32_t kErrorInsufficientBuffer = 122;

// What a row carries only for the owner-module call, which reads it back to find the module:
// kept as the table gave it, never interpreted.
struct OwnerModuleTag {
  uint32_t state = 0;  // TCP only
  uint32_t localScopeId = 0;
  uint32_t remoteScopeId = 0;  // TCP only
  uint32_t flags = 0;          // UDP only
  int64_t createTimestamp = 0;
  std::array<uint64_t, 16> owningModuleInfo{};
};

// One MIB_TCPROW_OWNER_MODULE / MIB_TCP6ROW_OWNER_MODULE: the fields the system reads. Addresses
// in network byte order (IPv4 in the first four bytes); ports in network byte order, as the
// table stores them.
struct TcpOwnerModuleRow {
  std::array<uint8_t, 16> localAddress{};
  uint16_t localPort = 0;
  std::array<uint8_t, 16> remoteAddress{};
  uint16_t remotePort = 0;
  uint32_t owningPid = 0;
  OwnerModuleTag tag;
};

// One MIB_UDPROW_OWNER_MODULE / MIB_UDP6ROW_OWNER_MODULE.
struct UdpOwnerModuleRow {
  std::array<uint8_t, 16> localAddress{};
  uint16_t localPort = 0;
  uint32_t owningPid = 0;
  OwnerModuleTag tag;
};

// TCPIP_OWNER_MODULE_BASIC_INFO: either pointer may be null on Windows.
struct OwnerModuleBasicInfo {
  std::optional<std::u16string> moduleName;
  std::optional<std::u16string> modulePath;
};

// Row sizes as the buffer size counts them (the Windows structures' sizes).
inline constexpr uint32_t kTcpTableHeader = 8;
inline constexpr uint32_t kTcp4OwnerModuleRowSize = 160;
inline constexpr uint32_t kTcp6OwnerModuleRowSize = 192;
inline constexpr uint32_t kUdp4OwnerModuleRowSize = 160;
inline constexpr uint32_t kUdp6OwnerModuleRowSize = 176;

class OwnerModuleTables {
 public:
  virtual ~OwnerModuleTables() = default;

  // GetExtendedTcpTable (TCP_TABLE_OWNER_MODULE_CONNECTIONS, unsorted) of `family`
  // (kAfInet/kAfInet6): when `size` bytes hold the table, replaces the contents of `rows` with it
  // (reusing their storage) and returns 0; otherwise returns kErrorInsufficientBuffer with `size`
  // set to what the table needs, or another Windows error. Non-blocking.
  virtual uint32_t getExtendedTcpTable(uint16_t family, std::vector<TcpOwnerModuleRow>& rows,
                                       uint32_t& size) = 0;
  // GetExtendedUdpTable (UDP_TABLE_OWNER_MODULE, unsorted), likewise.
  virtual uint32_t getExtendedUdpTable(uint16_t family, std::vector<UdpOwnerModuleRow>& rows,
                                       uint32_t& size) = 0;

  // GetOwnerModuleFromTcpEntry / GetOwnerModuleFromTcp6Entry (TCPIP_OWNER_MODULE_INFO_BASIC):
  // with `info` null or `size` too small, returns kErrorInsufficientBuffer and the needed size;
  // otherwise fills `info` and returns 0, or another Windows error when the owner cannot be read.
  virtual uint32_t getOwnerModuleFromTcpEntry(uint16_t family, const TcpOwnerModuleRow& row,
                                              OwnerModuleBasicInfo* info, uint32_t& size) = 0;
  // GetOwnerModuleFromUdpEntry / GetOwnerModuleFromUdp6Entry, likewise.
  virtual uint32_t getOwnerModuleFromUdpEntry(uint16_t family, const UdpOwnerModuleRow& row,
                                              OwnerModuleBasicInfo* info, uint32_t& size) = 0;
};

}  // namespace hl
