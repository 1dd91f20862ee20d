// Reading a table that IP Helper allocates (GetUnicastIpAddressTable, GetIpForwardTable2): the
// rows of the asked family are copied out, rows of any other family are skipped, and the table
// is freed with FreeMibTable on every path, a failed call's table included.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/windows/iphlpapi_calls.h"
#include "platform/windows/mib_rows.h"

namespace hl {

inline const IpAddress& addressOfRow(const RouteRow& row) { return row.destination.address; }
inline const IpAddress& addressOfRow(const UnicastAddressRow& row) { return row.address.address; }

template <typename Table, typename Row, typename NativeRow>
Result<std::vector<Row>> readMibTable(const IphlpapiCalls& calls,
                                      NETIO_STATUS(WINAPI* get)(ADDRESS_FAMILY, Table**),
                                      uint16_t family,
                                      std::optional<Row> (*convert)(const NativeRow&)) {
  if (get == nullptr || calls.FreeMibTable == nullptr) return Error::system(win::kProcNotFound);
  Table* table = nullptr;
  const NETIO_STATUS status = get(family, &table);
  auto release = [&calls](Table* t) { calls.FreeMibTable(t); };
  std::unique_ptr<Table, decltype(release)> owner(table, release);
  if (status != 0) return Error::system(status);
  if (table == nullptr) return Error::system(win::kInvalidData);
  std::vector<Row> rows;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    std::optional<Row> row = convert(table->Table[i]);
    if (row && (family == kAfUnspec || familyOf(addressOfRow(*row)) == family)) {
      rows.push_back(std::move(*row));
    }
  }
  return rows;
}

}  // namespace hl
