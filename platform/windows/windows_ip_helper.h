// IP Helper's network state on Windows: the adapter list, interface rows, best routes,
// neighbours and the route-change notification, through iphlpapi.dll's calls.
#pragma once

#include "platform/iphelper.h"
#include "platform/windows/iphlpapi_library.h"

namespace hl {

class WindowsIpHelper final : public IpHelper {
 public:
  // `calls` must outlive this object and every registration it gives.
  explicit WindowsIpHelper(const IphlpapiCalls& calls) : calls_(calls) {}

  uint32_t getAdaptersAddresses(uint16_t family, uint32_t flags,
                                std::vector<AdapterAddresses>& adapters, uint32_t& size) override;
  Result<IfRow> getIfEntry2(uint64_t luid) override;
  Result<uint32_t> getBestInterfaceEx(const IpAddress& destination) override;
  Result<BestRoute> getBestRoute2(uint64_t interfaceLuid, uint32_t interfaceIndex,
                                  const std::optional<IpAddress>& source,
                                  const IpAddress& destination, uint32_t sortOptions) override;
  uint32_t resolveIpNetEntry2(NeighbourRow& row, const std::optional<IpAddress>& source) override;
  Result<std::unique_ptr<ChangeRegistration>> notifyRouteChange2(
      uint16_t family, RouteChangeHandler handler, bool initialNotification) override;

 private:
  const IphlpapiCalls& calls_;
};

}  // namespace hl
