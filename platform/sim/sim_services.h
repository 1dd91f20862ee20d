// The simulated service control manager: named services with a start type and display name.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/services.h"
#include "platform/sim/sim_faults.h"

namespace hl {

class SimServices final : public ServiceManager {
 public:
  // The default machine has the DNS client service, started automatically.
  explicit SimServices(SimFaults& faults);

  // Adds or replaces a service; names compare without regard to letter case, as on Windows.
  void setService(const std::string& name, ServiceConfig config);
  // Handles opened and not yet closed.
  int openHandles() const;

  Result<std::unique_ptr<ServiceManagerHandle>> openSCManager(uint32_t access) override;

 private:
  class Manager;
  class Service;
  SimFaults& faults_;
  mutable std::mutex mutex_;  // guards the fields below
  std::map<std::string, ServiceConfig> services_;  // by lower-case name
  int openHandles_ = 0;
};

}  // namespace hl
