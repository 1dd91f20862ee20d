// IP Helper's interface configuration on Windows: IP interface rows, unicast addresses, routes
// and DNS settings through iphlpapi.dll, and the network shell and registry where the system
// lacks SetInterfaceDnsSettings.
#pragma once

#include "platform/ipconfig.h"
#include "platform/process.h"
#include "platform/windows/iphlpapi_library.h"

namespace hl {

class WindowsIpConfig final : public IpConfig {
 public:
  // `calls` must outlive this object and every registration it gives.
  WindowsIpConfig(const IphlpapiCalls& calls, ProcessLauncher& processes)
      : calls_(calls), processes_(processes) {}

  // Reads the whole row back first, so that the fields the port does not carry keep their values.
  Result<IpInterfaceRow> getIpInterfaceEntry(uint16_t family, uint64_t luid) override;
  Error setIpInterfaceEntry(const IpInterfaceRow& row) override;
  Result<std::unique_ptr<ChangeRegistration>> notifyIpInterfaceChange(
      uint16_t family, InterfaceChangeHandler handler) override;

  Result<std::vector<UnicastAddressRow>> getUnicastIpAddressTable(uint16_t family) override;
  Error createUnicastIpAddressEntry(const UnicastAddressRow& row) override;
  Error deleteUnicastIpAddressEntry(const UnicastAddressRow& row) override;

  Result<std::vector<RouteRow>> getIpForwardTable2(uint16_t family) override;
  Error createIpForwardEntry2(const RouteRow& row) override;
  Error deleteIpForwardEntry2(const RouteRow& row) override;

  Error setInterfaceDnsSettings(uint64_t luid, uint16_t family, const std::string& nameServers,
                                const std::string& searchList) override;
  Error setDnsServersThroughNetsh(uint64_t luid, uint16_t family,
                                 const std::vector<IpAddress>& servers) override;
  Error setInterfaceDomain(uint64_t luid, const std::string& domain) override;

 private:
  const IphlpapiCalls& calls_;
  ProcessLauncher& processes_;
};

}  // namespace hl
