// The simulated machine's owner-module tables: connections and UDP endpoints with their owning
// process, processes with their main module, and counters of the table fetches.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ip.h"
#include "platform/owner_tables.h"

namespace hl {

class SimOwnerTables final : public OwnerModuleTables {
 public:
  // A process whose module can be read; without one, the owner of its rows cannot be read.
  void addProcess(uint32_t pid, std::u16string moduleName, std::u16string modulePath);
  void removeProcess(uint32_t pid);
  void addTcp(const IpAddress& local, uint16_t localPort, const IpAddress& remote,
              uint16_t remotePort, uint32_t pid);
  // A UDP socket; the unspecified address binds it to every local address.
  void addUdp(const IpAddress& local, uint16_t localPort, uint32_t pid);
  void clearConnections();

  // Successful TCP (or UDP) table fetches of `family` so far.
  int tcpFetches(uint16_t family) const;
  int udpFetches(uint16_t family) const;
  // Every table fetch from now on fails with `error` (0: succeeds again).
  void failTableFetches(uint32_t error);

  uint32_t getExtendedTcpTable(uint16_t family, std::vector<TcpOwnerModuleRow>& rows,
                               uint32_t& size) override;
  uint32_t getExtendedUdpTable(uint16_t family, std::vector<UdpOwnerModuleRow>& rows,
                               uint32_t& size) override;
  uint32_t getOwnerModuleFromTcpEntry(uint16_t family, const TcpOwnerModuleRow& row,
                                      OwnerModuleBasicInfo* info, uint32_t& size) override;
  uint32_t getOwnerModuleFromUdpEntry(uint16_t family, const UdpOwnerModuleRow& row,
                                      OwnerModuleBasicInfo* info, uint32_t& size) override;

 private:
  struct process {
    std::u16string name;
    std::u16string path;
  };
  uint32_t owner_of(uint32_t pid, OwnerModuleBasicInfo* info, uint32_t& size);

  mutable std::mutex mutex_;  // guards everything below
  std::map<uint32_t, process> processes_;
  std::vector<std::pair<uint16_t, TcpOwnerModuleRow>> tcp_;  // family and row
  std::vector<std::pair<uint16_t, UdpOwnerModuleRow>> udp_;
  std::map<uint16_t, int> tcp_fetches_;
  std::map<uint16_t, int> udp_fetches_;
  uint32_t fetch_error_ = 0;
};

}  // namespace hl
