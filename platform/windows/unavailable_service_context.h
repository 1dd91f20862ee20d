// The service context until this build has its backend: the process counts (and logs) as not a
// service, and the start reason fails, naming it.
#pragma once

#include "platform/service_context.h"
#include "platform/windows/unavailable.h"

namespace hl {

class UnavailableServiceContext final : public ServiceContext {
 public:
  explicit UnavailableServiceContext(Log& log)
      : facility_(log, "The service context (QueryServiceDynamicInformation)") {}

  bool runningAsService() override {
    facility_.report();
    return false;
  }
  Result<uint32_t> serviceStartReason() override { return facility_.error(); }

 private:
  UnavailableFacility facility_;
};

}  // namespace hl
