// Whether this process is a Windows service, and why the service control manager started it.
#pragma once

#include <windows.h>

#include "platform/service_context.h"

namespace hl {

class WindowsServiceContext final : public ServiceContext {
 public:
  // `status` is the handle RegisterServiceCtrlHandlerExW gave a process that registered as a
  // service; a console program has none, and then the start reason query reports the system's
  // refusal of a null handle.
  explicit WindowsServiceContext(SERVICE_STATUS_HANDLE status = nullptr) : status_(status) {}

  // The service control manager starts every service with the SERVICE group (S-1-5-6) in its
  // token; a console program, even an administrator's, lacks it.
  bool runningAsService() override;
  // QueryServiceDynamicInformation with SERVICE_DYNAMIC_INFORMATION_LEVEL_START_REASON, found by
  // name: ERROR_PROC_NOT_FOUND where advapi32 lacks it (before Windows 8).
  Result<uint32_t> serviceStartReason() override;

 private:
  const SERVICE_STATUS_HANDLE status_;
};

}  // namespace hl
