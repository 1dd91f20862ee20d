// IP Helper's interface configuration until this build has its backend: every call fails, naming
// it.
#pragma once

#include "platform/ipconfig.h"
#include "platform/windows/unavailable.h"

namespace hl {

// Each call here can return an error, so none of them logs; the caller alone decides whether the
// failure is reported.
class UnavailableIpConfig final : public IpConfig {
 public:
  // Errors read "IP interface configuration (iphlpapi.dll) is not available in this Windows build
  // yet".
  explicit UnavailableIpConfig(Log& log)
      : facility_(log, "IP interface configuration (iphlpapi.dll)") {}

  Result<IpInterfaceRow> getIpInterfaceEntry(uint16_t, uint64_t) override {
    return facility_.error();
  }
  Error setIpInterfaceEntry(const IpInterfaceRow&) override { return facility_.error(); }
  // The handler is dropped without ever being called, and no registration exists to be released.
  Result<std::unique_ptr<ChangeRegistration>> notifyIpInterfaceChange(
      uint16_t, InterfaceChangeHandler) override {
    return facility_.error();
  }
  // An error rather than an empty table, so that a caller cannot take it for an interface without
  // addresses.
  Result<std::vector<UnicastAddressRow>> getUnicastIpAddressTable(uint16_t) override {
    return facility_.error();
  }
  Error createUnicastIpAddressEntry(const UnicastAddressRow&) override { return facility_.error(); }
  Error deleteUnicastIpAddressEntry(const UnicastAddressRow&) override { return facility_.error(); }
  Result<std::vector<RouteRow>> getIpForwardTable2(uint16_t) override { return facility_.error(); }
  Error createIpForwardEntry2(const RouteRow&) override { return facility_.error(); }
  Error deleteIpForwardEntry2(const RouteRow&) override { return facility_.error(); }
  Error setInterfaceDnsSettings(uint64_t, uint16_t, const std::string&,
                                const std::string&) override {
    return facility_.error();
  }
  // Fails like setInterfaceDnsSettings, so it is no fallback for it here.
  Error setDnsServersThroughNetsh(uint64_t, uint16_t, const std::vector<IpAddress>&) override {
    return facility_.error();
  }
  Error setInterfaceDomain(uint64_t, const std::string&) override { return facility_.error(); }

 private:
  // Keeps a reference to the constructor's log, which must outlive this object.
  UnavailableFacility facility_;
};

}  // namespace hl
