// The Windows Packet Filter kit (NDISAPI) until this build has its backend: opening the driver
// fails, naming it, so no driver handle and no packet ever exist.
#pragma once

#include "platform/ndisapi.h"
#include "platform/windows/unavailable.h"

namespace hl {

class UnavailableNdisApi final : public NdisApi {
 public:
  explicit UnavailableNdisApi(Log& log)
      : facility_(log, "The Windows Packet Filter kit (ndisapi.dll)") {}

  Result<std::unique_ptr<NdisDriver>> openDriver() override { return facility_.error(); }

 private:
  UnavailableFacility facility_;
};

}  // namespace hl
