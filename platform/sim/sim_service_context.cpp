/*
 * Holds whether the process counts as a service and its start reason, which may itself be an
 * error; setService replaces both under one lock.
 */
#include "platform/sim/sim_service_context.h"

namespace hl::sim {

void SimServiceContext::setService(bool runningAsService, Result<uint32_t> startReason) {
  std::lock_guard lock(mutex_);
  service_ = runningAsService;
  startReason_ = std::move(startReason);
}

bool SimServiceContext::runningAsService() {
  std::lock_guard lock(mutex_);
  return service_;
}

Result<uint32_t> SimServiceContext::serviceStartReason() {
  std::lock_guard lock(mutex_);
  return startReason_;
}

}  // namespace hl::sim
