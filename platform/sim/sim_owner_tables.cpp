/*
 * Holds connections, UDP endpoints and processes in memory and answers table queries from them.
 * Adding a connection stores a finished row tagged with its address family; a table fetch filters
 * by that tag and follows a two-step size protocol, where a buffer that is too small returns the
 * needed size and the caller tries again. Owner lookups go from the row's process id to the
 * process map, so rows and processes are added and removed independently of each other. One mutex
 * guards all of it, and a configured error overrides the table fetches but not the owner lookups.
 */
#include "platform/sim/sim_owner_tables.h"

#include <algorithm>

#include "platform/iphelper.h"

namespace hl {
namespace {

// An address shorter than 16 bytes fills the front of the array and the rest stays zero, so both
// families share one row type.
std::array<uint8_t, 16> address_bytes(const IpAddress& address) {
  std::array<uint8_t, 16> bytes{};
  std::copy(address.bytes(), address.bytes() + address.size(), bytes.begin());
  return bytes;
}

uint16_t family_of(const IpAddress& address) { return address.isV4() ? kAfInet : kAfInet6; }

// The bytes are laid down high byte first whatever the host's order. Port 443 (0x01BB) is stored
// as 01 BB, which a little-endian host reads back as 0xBB01.
uint16_t network_order(uint16_t port) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  uint16_t stored;
  std::copy(bytes, bytes + 2, reinterpret_cast<uint8_t*>(&stored));
  return stored;
}

// Fills `rows` like the table call: the needed size first, the rows only when they fit.
template <class Row>
uint32_t fill(uint16_t family, const std::vector<std::pair<uint16_t, Row>>& all,
              std::vector<Row>& rows, uint32_t& size, uint32_t row_size) {
  uint32_t count = 0;
  for (const auto& [f, row] : all) count += f == family;
  const uint32_t needed = kTcpTableHeader + count * row_size;
  // A short buffer leaves the rows untouched and only reports the size. On success the size keeps
  // the caller's value, so the row count must come from the vector.
  if (size < needed) {
    size = needed;
    return kErrorInsufficientBuffer;
  }
  rows.clear();
  for (const auto& [f, row] : all) {
    if (f == family) rows.push_back(row);
  }
  return 0;
}

}  // namespace

void SimOwnerTables::addProcess(uint32_t pid, std::u16string moduleName,
                                std::u16string modulePath) {
  std::lock_guard lock(mutex_);
  processes_[pid] = {std::move(moduleName), std::move(modulePath)};
}

void SimOwnerTables::removeProcess(uint32_t pid) {
  std::lock_guard lock(mutex_);
  // Rows carrying this process id stay in the tables; their owner lookup then ends in not found.
  processes_.erase(pid);
}

void SimOwnerTables::addTcp(const IpAddress& local, uint16_t localPort, const IpAddress& remote,
                            uint16_t remotePort, uint32_t pid) {
  std::lock_guard lock(mutex_);
  tcp_.push_back({family_of(local),
                  {address_bytes(local),
                   network_order(localPort),
                   address_bytes(remote),
                   network_order(remotePort),
                   pid,
                   {}}});
}

void SimOwnerTables::addUdp(const IpAddress& local, uint16_t localPort, uint32_t pid) {
  std::lock_guard lock(mutex_);
  udp_.push_back({family_of(local), {address_bytes(local), network_order(localPort), pid, {}}});
}

void SimOwnerTables::clearConnections() {
  std::lock_guard lock(mutex_);
  tcp_.clear();
  udp_.clear();
}

int SimOwnerTables::tcpFetches(uint16_t family) const {
  std::lock_guard lock(mutex_);
  auto it = tcp_fetches_.find(family);
  return it == tcp_fetches_.end() ? 0 : it->second;
}

int SimOwnerTables::udpFetches(uint16_t family) const {
  std::lock_guard lock(mutex_);
  auto it = udp_fetches_.find(family);
  return it == udp_fetches_.end() ? 0 : it->second;
}

void SimOwnerTables::failTableFetches(uint32_t error) {
  std::lock_guard lock(mutex_);
  fetch_error_ = error;
}

uint32_t SimOwnerTables::getExtendedTcpTable(uint16_t family,
                                             std::vector<TcpOwnerModuleRow>& rows,
                                             uint32_t& size) {
  std::lock_guard lock(mutex_);
  // The configured error comes before the size check, so the caller's size and rows stay as they
  // were and nothing is counted.
  if (fetch_error_ != 0) return fetch_error_;
  const uint32_t result = fill(family, tcp_, rows, size,
                               family == kAfInet ? kTcp4OwnerModuleRowSize
                                                 : kTcp6OwnerModuleRowSize);
  // A sizing call that ends in insufficient buffer is not counted, so the usual pair of calls adds
  // one.
  if (result == 0) ++tcp_fetches_[family];
  return result;
}

uint32_t SimOwnerTables::getExtendedUdpTable(uint16_t family,
                                             std::vector<UdpOwnerModuleRow>& rows,
                                             uint32_t& size) {
  std::lock_guard lock(mutex_);
  if (fetch_error_ != 0) return fetch_error_;
  const uint32_t result = fill(family, udp_, rows, size,
                               family == kAfInet ? kUdp4OwnerModuleRowSize
                                                 : kUdp6OwnerModuleRowSize);
  if (result == 0) ++udp_fetches_[family];
  return result;
}

uint32_t SimOwnerTables::owner_of(uint32_t pid, OwnerModuleBasicInfo* info, uint32_t& size) {
  constexpr uint32_t kErrorNotFound = 1168;
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  if (it == processes_.end()) return kErrorNotFound;  // the system's own, or gone meanwhile
  // The structure's two pointers, then both strings with their terminators.
  const auto needed = static_cast<uint32_t>(
      16 + 2 * (it->second.name.size() + 1) + 2 * (it->second.path.size() + 1));
  // A null info is a pure size query, whatever size was passed. A name of 5 characters and a path
  // of 8 need 16 + 12 + 18 = 46 bytes.
  if (info == nullptr || size < needed) {
    size = needed;
    return kErrorInsufficientBuffer;
  }
  info->moduleName = it->second.name;
  info->modulePath = it->second.path;
  return 0;
}

// The family is ignored because the process id alone identifies the owner.
uint32_t SimOwnerTables::getOwnerModuleFromTcpEntry(uint16_t, const TcpOwnerModuleRow& row,
                                                    OwnerModuleBasicInfo* info, uint32_t& size) {
  return owner_of(row.owningPid, info, size);
}

uint32_t SimOwnerTables::getOwnerModuleFromUdpEntry(uint16_t, const UdpOwnerModuleRow& row,
                                                    OwnerModuleBasicInfo* info, uint32_t& size) {
  return owner_of(row.owningPid, info, size);
}

}  // namespace hl
