/*
 * Simulates a service control manager over a map of configurations. openSCManager hands out a
 * manager handle, whose openService hands out service handles, and a service handle looks its
 * configuration up again at each query. Handles refer back to the SimServices object and use its
 * mutex and handle count, so they must be destroyed before it. The fault check comes first in each
 * system call, before the mutex is taken.
 */
#include "platform/sim/sim_services.h"

#include <algorithm>
#include <cctype>

namespace hl {
namespace {

std::string lower(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

class SimServices::Service final : public ServiceHandle {
 public:
  Service(SimServices& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
  ~Service() override {
    // Balances the increment in openService, so the count falls back once the handle is gone.
    std::lock_guard lock(owner_.mutex_);
    --owner_.openHandles_;
  }

  Result<ServiceConfig> queryServiceConfig() override {
    if (auto code = owner_.faults_.onCall("QueryServiceConfig")) return Error::system(*code);
    std::lock_guard lock(owner_.mutex_);
    auto it = owner_.services_.find(name_);
    // A service deleted while open answers as Windows does for a handle marked for deletion.
    if (it == owner_.services_.end()) return Error::system(win::kInvalidHandle);
    // Gives the present configuration, including one that setService stored after the handle was
    // opened.
    return it->second;
  }

 private:
  SimServices& owner_;
  const std::string name_;
};

class SimServices::Manager final : public ServiceManagerHandle {
 public:
  explicit Manager(SimServices& owner) : owner_(owner) {}
  ~Manager() override {
    std::lock_guard lock(owner_.mutex_);
    --owner_.openHandles_;
  }

  Result<std::unique_ptr<ServiceHandle>> openService(const std::string& name,
                                                     uint32_t /*access*/) override {
    if (auto code = owner_.faults_.onCall("OpenService")) return Error::system(*code);
    std::lock_guard lock(owner_.mutex_);
    // The handle keeps this lower-case key, so DnsCache and dnscache reach the same entry.
    const std::string key = lower(name);
    if (!owner_.services_.contains(key)) return Error::system(win::kServiceDoesNotExist);
    ++owner_.openHandles_;
    return std::unique_ptr<ServiceHandle>(std::make_unique<Service>(owner_, key));
  }

 private:
  SimServices& owner_;
};

SimServices::SimServices(SimFaults& faults) : faults_(faults) {
  // Written without going through setService, so the key must already be in lower case.
  services_["dnscache"] = ServiceConfig{service_start::kAuto, "DNS Client"};
}

void SimServices::setService(const std::string& name, ServiceConfig config) {
  std::lock_guard lock(mutex_);
  services_[lower(name)] = std::move(config);
}

int SimServices::openHandles() const {
  std::lock_guard lock(mutex_);
  return openHandles_;
}

Result<std::unique_ptr<ServiceManagerHandle>> SimServices::openSCManager(uint32_t /*access*/) {
  if (auto code = faults_.onCall("OpenSCManager")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  ++openHandles_;
  return std::unique_ptr<ServiceManagerHandle>(std::make_unique<Manager>(*this));
}

}  // namespace hl
