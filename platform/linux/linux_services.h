// The service control manager on Linux. No Windows service is installed on a Linux host, so the
// manager opens (there is nothing wrong with asking) and every service is missing, with
// ERROR_SERVICE_DOES_NOT_EXIST: what a Windows machine answers for a service it does not have.
// Callers that look for an optional service then carry on as they would there; failing the
// manager itself instead would claim a broken system.
#pragma once

#include "platform/services.h"

namespace hl {

class LinuxServices final : public ServiceManager {
 public:
  Result<std::unique_ptr<ServiceManagerHandle>> openSCManager(uint32_t access) override;
};

}  // namespace hl
