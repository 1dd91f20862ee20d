// IP Helper's owner-module tables on Windows: GetExtendedTcpTable and GetExtendedUdpTable with
// the owner-module classes, and the owner-module call of each row, bound by name from
// iphlpapi.dll (Wine lacks the owner-module calls: they answer ERROR_PROC_NOT_FOUND).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/owner_tables.h"
#include "platform/windows/iphlpapi_library.h"

namespace hl {

class WindowsOwnerTables final : public OwnerModuleTables {
 public:
  // `calls` must outlive this object.
  explicit WindowsOwnerTables(const IphlpapiCalls& calls) : calls_(calls) {}

  uint32_t getExtendedTcpTable(uint16_t family, std::vector<TcpOwnerModuleRow>& rows,
                               uint32_t& size) override;
  uint32_t getExtendedUdpTable(uint16_t family, std::vector<UdpOwnerModuleRow>& rows,
                               uint32_t& size) override;
  uint32_t getOwnerModuleFromTcpEntry(uint16_t family, const TcpOwnerModuleRow& row,
                                      OwnerModuleBasicInfo* info, uint32_t& size) override;
  uint32_t getOwnerModuleFromUdpEntry(uint16_t family, const UdpOwnerModuleRow& row,
                                      OwnerModuleBasicInfo* info, uint32_t& size) override;

 private:
  // The bytes one table is fetched into; they only grow.
  struct TableBuffer {
    std::mutex mutex;  // guards words
    std::vector<uint64_t> words;
  };
  TableBuffer& bufferOf(bool tcp, uint16_t family);

  const IphlpapiCalls& calls_;
  std::array<TableBuffer, 4> buffers_;  // TCP v4, TCP v6, UDP v4, UDP v6
};

}  // namespace hl
