// The service control manager port: opening the manager and a service, and reading the service's
// configuration. Handles close when destroyed (CloseServiceHandle).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace hl {

inline constexpr uint32_t kScManagerAllAccess = 0xF003F;
inline constexpr uint32_t kServiceQueryConfig = 0x0001;

// dwStartType values of QUERY_SERVICE_CONFIG.
namespace service_start {
inline constexpr uint32_t kBoot = 0;
inline constexpr uint32_t kSystem = 1;
inline constexpr uint32_t kAuto = 2;
inline constexpr uint32_t kDemand = 3;
inline constexpr uint32_t kDisabled = 4;
}  // namespace service_start

// QUERY_SERVICE_CONFIG: the fields the system reads.
struct ServiceConfig {
  uint32_t startType = service_start::kDemand;
  std::string displayName;  // UTF-8
};

class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  // QueryServiceConfigW, with the buffer-size protocol handled inside. Non-blocking.
  virtual Result<ServiceConfig> queryServiceConfig() = 0;
};

class ServiceManagerHandle {
 public:
  virtual ~ServiceManagerHandle() = default;
  // OpenServiceW: ERROR_SERVICE_DOES_NOT_EXIST when no service has the name.
  virtual Result<std::unique_ptr<ServiceHandle>> openService(const std::string& name,
                                                             uint32_t access) = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // OpenSCManagerW on the local machine, its active database.
  virtual Result<std::unique_ptr<ServiceManagerHandle>> openSCManager(uint32_t access) = 0;
};

}  // namespace hl
