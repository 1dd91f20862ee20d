// IP Helper's network state until this build has its backend: every call fails, naming it (the
// calls that answer with a Windows code log it and give ERROR_NOT_SUPPORTED).
#pragma once

#include "platform/iphelper.h"
#include "platform/windows/unavailable.h"

namespace hl {

class UnavailableIpHelper final : public IpHelper {
 public:
  explicit UnavailableIpHelper(Log& log) : facility_(log, "IP Helper (iphlpapi.dll)") {}

  uint32_t getAdaptersAddresses(uint16_t, uint32_t, std::vector<AdapterAddresses>&,
                                uint32_t&) override {
    facility_.report();
    return win::kNotSupported;
  }
  Result<IfRow> getIfEntry2(uint64_t) override { return facility_.error(); }
  Result<uint32_t> getBestInterfaceEx(const IpAddress&) override { return facility_.error(); }
  Result<BestRoute> getBestRoute2(uint64_t, uint32_t, const std::optional<IpAddress>&,
                                  const IpAddress&, uint32_t) override {
    return facility_.error();
  }
  uint32_t resolveIpNetEntry2(NeighbourRow&, const std::optional<IpAddress>&) override {
    facility_.report();
    return win::kNotSupported;
  }
  Result<std::unique_ptr<ChangeRegistration>> notifyRouteChange2(uint16_t, RouteChangeHandler,
                                                                 bool) override {
    return facility_.error();
  }

 private:
  UnavailableFacility facility_;
};

}  // namespace hl
