// The service control manager until this build has its backend: opening it fails, naming it.
#pragma once

#include "platform/services.h"
#include "platform/windows/unavailable.h"

namespace hl {

class UnavailableServices final : public ServiceManager {
 public:
  explicit UnavailableServices(Log& log)
      : facility_(log, "The service control manager (OpenSCManagerW)") {}

  Result<std::unique_ptr<ServiceManagerHandle>> openSCManager(uint32_t) override {
    return facility_.error();
  }

 private:
  UnavailableFacility facility_;
};

}  // namespace hl
