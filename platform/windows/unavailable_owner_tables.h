// IP Helper's owner-module tables until this build has their backend: every call logs that they
// are missing and answers ERROR_NOT_SUPPORTED, so no connection has a known owner.
#pragma once

#include "platform/owner_tables.h"
#include "platform/windows/unavailable.h"

namespace hl {

class UnavailableOwnerTables final : public OwnerModuleTables {
 public:
  explicit UnavailableOwnerTables(Log& log)
      : facility_(log, "IP Helper's owner-module tables (iphlpapi.dll)") {}

  uint32_t getExtendedTcpTable(uint16_t, std::vector<TcpOwnerModuleRow>&, uint32_t&) override {
    return unsupported();
  }
  uint32_t getExtendedUdpTable(uint16_t, std::vector<UdpOwnerModuleRow>&, uint32_t&) override {
    return unsupported();
  }
  uint32_t getOwnerModuleFromTcpEntry(uint16_t, const TcpOwnerModuleRow&, OwnerModuleBasicInfo*,
                                      uint32_t&) override {
    return unsupported();
  }
  uint32_t getOwnerModuleFromUdpEntry(uint16_t, const UdpOwnerModuleRow&, OwnerModuleBasicInfo*,
                                      uint32_t&) override {
    return unsupported();
  }

 private:
  uint32_t unsupported() const {
    facility_.report();
    return win::kNotSupported;
  }

  UnavailableFacility facility_;
};

}  // namespace hl
