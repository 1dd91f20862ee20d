// The simulated machine's IP Helper, with every call written as the lines that the iphlpapi.dll
// double writes of the calls the Windows backend makes for it: a whole program's record on the
// simulated machine is read against its record under Wine, line by line.
#pragma once

#include <functional>
#include <string>

#include "platform/ipconfig.h"
#include "platform/iphelper.h"
#include "platform/sim/sim_network.h"

namespace hl::sim {

class IpHelperCallRecord final : public IpHelper, public IpConfig {
 public:
  // `write` takes each line, without its line end; it must be thread-safe.
  IpHelperCallRecord(SimNetwork& network, std::function<void(const std::string&)> write)
      : network_(network), write_(std::move(write)) {}

  // IpHelper
  uint32_t getAdaptersAddresses(uint16_t family, uint32_t flags,
                                std::vector<AdapterAddresses>& adapters, uint32_t& size) override;
  Result<IfRow> getIfEntry2(uint64_t luid) override;
  Result<uint32_t> getBestInterfaceEx(const IpAddress& destination) override;
  Result<BestRoute> getBestRoute2(uint64_t interfaceLuid, uint32_t interfaceIndex,
                                  const std::optional<IpAddress>& source,
                                  const IpAddress& destination, uint32_t sortOptions) override;
  uint32_t resolveIpNetEntry2(NeighbourRow& row, const std::optional<IpAddress>& source) override;
  Result<std::unique_ptr<ChangeRegistration>> notifyRouteChange2(uint16_t family,
                                                                 RouteChangeHandler handler,
                                                                 bool initialNotification) override;

  // IpConfig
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
  // A registration whose end is written as the cancellation the backend makes.
  Result<std::unique_ptr<ChangeRegistration>> recorded(
      Result<std::unique_ptr<ChangeRegistration>> registration);
  template <class Rows>
  Rows table(const std::string& line, Rows rows);

  SimNetwork& network_;
  const std::function<void(const std::string&)> write_;
};

}  // namespace hl::sim
