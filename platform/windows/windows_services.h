// The service control manager through advapi32: OpenSCManagerW, OpenServiceW and
// QueryServiceConfigW. Failures keep the system's code (ERROR_SERVICE_DOES_NOT_EXIST, ...).
#pragma once

#include "platform/services.h"

namespace hl {

class WindowsServices final : public ServiceManager {
 public:
  Result<std::unique_ptr<ServiceManagerHandle>> openSCManager(uint32_t access) override;
};

}  // namespace hl
