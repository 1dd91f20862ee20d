// The service context of a process on the simulated machine.
#pragma once

#include <mutex>

#include "platform/service_context.h"

namespace hl::sim {

class SimServiceContext final : public ServiceContext {
 public:
  // A console program unless told otherwise.
  void setService(bool runningAsService, Result<uint32_t> startReason);

  bool runningAsService() override;
  Result<uint32_t> serviceStartReason() override;

 private:
  std::mutex mutex_;  // guards both fields
  bool service_ = false;
  Result<uint32_t> startReason_ = uint32_t{kServiceStartReasonDemand};
};

}  // namespace hl::sim
