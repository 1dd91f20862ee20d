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

  // Whether the service control manager (services.exe of the system folder) created this
  // process, as it creates every service process. The token's SERVICE group would not do: the
  // processes a service starts inherit it.
  bool runningAsService() override;
  // QueryServiceDynamicInformation with SERVICE_DYNAMIC_INFORMATION_LEVEL_START_REASON, found by
  // name: ERROR_PROC_NOT_FOUND where advapi32 lacks it (before Windows 8).
  Result<uint32_t> serviceStartReason() override;

 private:
  const SERVICE_STATUS_HANDLE status_;
};

}  // namespace hl
