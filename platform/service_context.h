// Whether the process runs as a Windows service, and why that service was started.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace hl {

// QueryServiceDynamicInformation start reasons.
inline constexpr uint32_t kServiceStartReasonDemand = 0x01;
inline constexpr uint32_t kServiceStartReasonAuto = 0x02;
inline constexpr uint32_t kServiceStartReasonTrigger = 0x04;
inline constexpr uint32_t kServiceStartReasonRestartOnFailure = 0x08;
inline constexpr uint32_t kServiceStartReasonDelayedAuto = 0x10;

class ServiceContext {
 public:
  virtual ~ServiceContext() = default;
  virtual bool runningAsService() = 0;
  // The start reason bits. Fails with ERROR_PROC_NOT_FOUND where the system lacks the query.
  virtual Result<uint32_t> serviceStartReason() = 0;
};

}  // namespace hl
