// The service context on Linux: a tunnel program here is never a Windows service, whether started
// by hand or by an init system.
#pragma once

#include "platform/service_context.h"

namespace hl {

class LinuxServiceContext final : public ServiceContext {
 public:
  bool runningAsService() override { return false; }
  // Outside a service there is no service status handle to ask about, so the query fails as it
  // does there, with ERROR_INVALID_HANDLE. Not ERROR_PROC_NOT_FOUND: that one means "the system
  // lacks the query" and makes callers guess a boot-time start from the uptime.
  Result<uint32_t> serviceStartReason() override { return Error::system(win::kInvalidHandle); }
};

}  // namespace hl
