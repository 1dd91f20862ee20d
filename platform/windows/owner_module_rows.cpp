#include "platform/windows/owner_module_rows.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "base/error.h"
#include "platform/iphelper.h"

namespace hl::owner_rows {
namespace {

// Every owner-module table is a count followed by rows aligned for their 64-bit members.
constexpr size_t kRowsOffset = 8;
static_assert(offsetof(MIB_TCPTABLE_OWNER_MODULE, table) == kRowsOffset);
static_assert(offsetof(MIB_TCP6TABLE_OWNER_MODULE, table) == kRowsOffset);
static_assert(offsetof(MIB_UDPTABLE_OWNER_MODULE, table) == kRowsOffset);
static_assert(offsetof(MIB_UDP6TABLE_OWNER_MODULE, table) == kRowsOffset);
static_assert(sizeof(MIB_TCPROW_OWNER_MODULE) == kTcp4OwnerModuleRowSize);
static_assert(sizeof(MIB_TCP6ROW_OWNER_MODULE) == kTcp6OwnerModuleRowSize);
static_assert(sizeof(MIB_UDPROW_OWNER_MODULE) == kUdp4OwnerModuleRowSize);
static_assert(sizeof(MIB_UDP6ROW_OWNER_MODULE) == kUdp6OwnerModuleRowSize);
static_assert(sizeof(TCPIP_OWNER_MODULE_BASIC_INFO) == 16);

// A port travels in the low two bytes of its DWORD, in network order.
uint16_t portOf(DWORD stored) {
  uint16_t port;
  std::memcpy(&port, &stored, sizeof port);
  return port;
}

DWORD storedPort(uint16_t port) {
  DWORD stored = 0;
  std::memcpy(&stored, &port, sizeof port);
  return stored;
}

template <size_t N>
std::array<uint8_t, 16> addressOf(const void* bytes) {
  std::array<uint8_t, 16> address{};
  std::memcpy(address.data(), bytes, N);
  return address;
}

template <class Mib>
OwnerModuleTag tagOf(const Mib& mib) {
  OwnerModuleTag tag;
  tag.createTimestamp = mib.liCreateTimestamp.QuadPart;
  std::copy(std::begin(mib.OwningModuleInfo), std::end(mib.OwningModuleInfo),
            tag.owningModuleInfo.begin());
  return tag;
}

template <class Mib>
void putTag(const OwnerModuleTag& tag, Mib& mib) {
  mib.liCreateTimestamp.QuadPart = tag.createTimestamp;
  std::copy(tag.owningModuleInfo.begin(), tag.owningModuleInfo.end(), mib.OwningModuleInfo);
}

TcpOwnerModuleRow rowOf(const MIB_TCPROW_OWNER_MODULE& mib) {
  TcpOwnerModuleRow row;
  row.localAddress = addressOf<4>(&mib.dwLocalAddr);
  row.localPort = portOf(mib.dwLocalPort);
  row.remoteAddress = addressOf<4>(&mib.dwRemoteAddr);
  row.remotePort = portOf(mib.dwRemotePort);
  row.owningPid = mib.dwOwningPid;
  row.tag = tagOf(mib);
  row.tag.state = mib.dwState;
  return row;
}

TcpOwnerModuleRow rowOf(const MIB_TCP6ROW_OWNER_MODULE& mib) {
  TcpOwnerModuleRow row;
  row.localAddress = addressOf<16>(mib.ucLocalAddr);
  row.localPort = portOf(mib.dwLocalPort);
  row.remoteAddress = addressOf<16>(mib.ucRemoteAddr);
  row.remotePort = portOf(mib.dwRemotePort);
  row.owningPid = mib.dwOwningPid;
  row.tag = tagOf(mib);
  row.tag.state = mib.dwState;
  row.tag.localScopeId = mib.dwLocalScopeId;
  row.tag.remoteScopeId = mib.dwRemoteScopeId;
  return row;
}

UdpOwnerModuleRow rowOf(const MIB_UDPROW_OWNER_MODULE& mib) {
  UdpOwnerModuleRow row;
  row.localAddress = addressOf<4>(&mib.dwLocalAddr);
  row.localPort = portOf(mib.dwLocalPort);
  row.owningPid = mib.dwOwningPid;
  row.tag = tagOf(mib);
  row.tag.flags = mib.dwFlags;
  return row;
}

UdpOwnerModuleRow rowOf(const MIB_UDP6ROW_OWNER_MODULE& mib) {
  UdpOwnerModuleRow row;
  row.localAddress = addressOf<16>(mib.ucLocalAddr);
  row.localPort = portOf(mib.dwLocalPort);
  row.owningPid = mib.dwOwningPid;
  row.tag = tagOf(mib);
  row.tag.flags = mib.dwFlags;
  row.tag.localScopeId = mib.dwLocalScopeId;
  return row;
}

// The count, then that many rows, each copied out of the bytes (which need not be aligned).
template <class Mib, class Row>
uint32_t readRows(std::span<const uint8_t> table, std::vector<Row>& rows) {
  if (table.size() < kRowsOffset) return win::kInvalidData;
  DWORD count;
  std::memcpy(&count, table.data(), sizeof count);
  if (count > (table.size() - kRowsOffset) / sizeof(Mib)) return win::kInvalidData;
  rows.clear();
  for (DWORD i = 0; i < count; ++i) {
    Mib mib;
    std::memcpy(&mib, table.data() + kRowsOffset + i * sizeof(Mib), sizeof mib);
    rows.push_back(rowOf(mib));
  }
  return 0;
}

// The string a pointer of the structure names: it must start after the structure, inside the
// buffer, on a whole unit, and end there with its terminator.
uint32_t readString(std::span<const uint8_t> buffer, uintptr_t pointer,
                    std::optional<std::u16string>& text) {
  text.reset();
  if (pointer == 0) return 0;
  const auto base = reinterpret_cast<uintptr_t>(buffer.data());
  if (pointer < base + sizeof(TCPIP_OWNER_MODULE_BASIC_INFO) || pointer >= base + buffer.size() ||
      (pointer - base) % sizeof(char16_t) != 0) {
    return win::kInvalidData;
  }
  std::u16string units;
  for (size_t at = pointer - base; at + sizeof(char16_t) <= buffer.size(); at += sizeof(char16_t)) {
    char16_t unit;
    std::memcpy(&unit, buffer.data() + at, sizeof unit);
    if (unit == 0) {
      text = std::move(units);
      return 0;
    }
    units.push_back(unit);
  }
  return win::kInvalidData;
}

}  // namespace

uint32_t readTcpTable(std::span<const uint8_t> table, uint16_t family,
                      std::vector<TcpOwnerModuleRow>& rows) {
  if (family == kAfInet) return readRows<MIB_TCPROW_OWNER_MODULE>(table, rows);
  if (family == kAfInet6) return readRows<MIB_TCP6ROW_OWNER_MODULE>(table, rows);
  return win::kInvalidParameter;
}

uint32_t readUdpTable(std::span<const uint8_t> table, uint16_t family,
                      std::vector<UdpOwnerModuleRow>& rows) {
  if (family == kAfInet) return readRows<MIB_UDPROW_OWNER_MODULE>(table, rows);
  if (family == kAfInet6) return readRows<MIB_UDP6ROW_OWNER_MODULE>(table, rows);
  return win::kInvalidParameter;
}

MIB_TCPROW_OWNER_MODULE tcp4Row(const TcpOwnerModuleRow& row) {
  MIB_TCPROW_OWNER_MODULE mib{};
  mib.dwState = row.tag.state;
  std::memcpy(&mib.dwLocalAddr, row.localAddress.data(), 4);
  mib.dwLocalPort = storedPort(row.localPort);
  std::memcpy(&mib.dwRemoteAddr, row.remoteAddress.data(), 4);
  mib.dwRemotePort = storedPort(row.remotePort);
  mib.dwOwningPid = row.owningPid;
  putTag(row.tag, mib);
  return mib;
}

MIB_TCP6ROW_OWNER_MODULE tcp6Row(const TcpOwnerModuleRow& row) {
  MIB_TCP6ROW_OWNER_MODULE mib{};
  std::memcpy(mib.ucLocalAddr, row.localAddress.data(), 16);
  mib.dwLocalScopeId = row.tag.localScopeId;
  mib.dwLocalPort = storedPort(row.localPort);
  std::memcpy(mib.ucRemoteAddr, row.remoteAddress.data(), 16);
  mib.dwRemoteScopeId = row.tag.remoteScopeId;
  mib.dwRemotePort = storedPort(row.remotePort);
  mib.dwState = row.tag.state;
  mib.dwOwningPid = row.owningPid;
  putTag(row.tag, mib);
  return mib;
}

MIB_UDPROW_OWNER_MODULE udp4Row(const UdpOwnerModuleRow& row) {
  MIB_UDPROW_OWNER_MODULE mib{};
  std::memcpy(&mib.dwLocalAddr, row.localAddress.data(), 4);
  mib.dwLocalPort = storedPort(row.localPort);
  mib.dwOwningPid = row.owningPid;
  mib.dwFlags = row.tag.flags;
  putTag(row.tag, mib);
  return mib;
}

MIB_UDP6ROW_OWNER_MODULE udp6Row(const UdpOwnerModuleRow& row) {
  MIB_UDP6ROW_OWNER_MODULE mib{};
  std::memcpy(mib.ucLocalAddr, row.localAddress.data(), 16);
  mib.dwLocalScopeId = row.tag.localScopeId;
  mib.dwLocalPort = storedPort(row.localPort);
  mib.dwOwningPid = row.owningPid;
  mib.dwFlags = row.tag.flags;
  putTag(row.tag, mib);
  return mib;
}

uint32_t readBasicInfo(std::span<const uint8_t> buffer, OwnerModuleBasicInfo& info) {
  if (buffer.size() < sizeof(TCPIP_OWNER_MODULE_BASIC_INFO)) return win::kInvalidData;
  uintptr_t name;
  uintptr_t path;
  std::memcpy(&name, buffer.data() + offsetof(TCPIP_OWNER_MODULE_BASIC_INFO, pModuleName),
              sizeof name);
  std::memcpy(&path, buffer.data() + offsetof(TCPIP_OWNER_MODULE_BASIC_INFO, pModulePath),
              sizeof path);
  if (uint32_t error = readString(buffer, name, info.moduleName)) return error;
  return readString(buffer, path, info.modulePath);
}

}  // namespace hl::owner_rows
