/*
 * Opens a service manager in which each lookup fails. openSCManager ignores the requested access
 * and gives the caller ownership of a new EmptyDatabase, whose openService ignores its arguments
 * too.
 */
#include "platform/linux/linux_services.h"

namespace hl {
namespace {

class EmptyDatabase final : public ServiceManagerHandle {
 public:
  Result<std::unique_ptr<ServiceHandle>> openService(const std::string& /*name*/,
                                                     uint32_t /*access*/) override {
    return Error::system(win::kServiceDoesNotExist);
  }
};

}  // namespace

Result<std::unique_ptr<ServiceManagerHandle>> LinuxServices::openSCManager(uint32_t /*access*/) {
  return std::unique_ptr<ServiceManagerHandle>(std::make_unique<EmptyDatabase>());
}

}  // namespace hl
