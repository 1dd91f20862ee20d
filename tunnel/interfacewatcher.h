// The interface watcher: configures each IP interface of the tunnel adapter as Windows creates
// it, reports failures to the run on its queues, and takes the configuration down at the end.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/doorbell.h"
#include "base/log.h"
#include "base/timer.h"
#include "platform/ipconfig.h"
#include "tunnel/addressconfig.h"
#include "tunnel/interface_watcher.h"
#include "tunnel/service_error.h"

namespace hl {

using Registrations = std::vector<std::unique_ptr<ChangeRegistration>>;

// What the watcher needs from the rest of the run.
struct WatcherContext {
  Variant variant;
  IpConfig& ipConfig;
  Clock& clock;
  Log& log;
  AddressConfigurator& addresses;
  // Closes the firewall session (DisableFirewall); may be empty when no firewall is used.
  std::function<void()> disableFirewall;
  // The per-family monitor started by each setup (default routes in hushlink, MTU in corelink);
  // empty when there is none.
  std::function<Result<Registrations>(uint16_t family, const WatchedAdapter& adapter)> startMonitor;
  // corelink: the background checks run after each setup; may be empty.
  std::function<void(uint16_t family, const WatchedAdapter& adapter)> evaluateDynamicPitfalls;
};

// Named as the run's own type: the concrete watcher the programs use.
class interfaceWatcher final : public InterfaceWatcher {
 public:
  // Registers for interface changes and starts storing them until Configure.
  static Result<std::unique_ptr<interfaceWatcher>> watchInterface(WatcherContext context,
                                                                  Doorbell& doorbell);
  ~interfaceWatcher() override;

  BoundedQueue<InterfaceWatcherError>& errors() override { return errors_; }
  BoundedQueue<uint16_t>& started() override { return started_; }
  void Configure(const WatchedAdapter& adapter) override;
  void Destroy() override;

 private:
  struct StoredEvent {
    uint64_t luid;
    uint16_t family;
  };

  interfaceWatcher(WatcherContext context, Doorbell& doorbell);
  void onInterfaceChange(const IpInterfaceRow& row, MibNotificationType type);
  // Configures one family; setupMutex_ is held.
  void setup(uint16_t family);
  void reinitializeIfDown();
  // Never blocks: after the run has stopped reading, an event that finds its queue full is
  // dropped rather than holding setupMutex_ for ever.
  void report(ServiceError code, Error error);
  Registrations& monitorsOf(uint16_t family) { return family == kAfInet ? monitors4_ : monitors6_; }
  void removeConfiguration();

  WatcherContext context_;
  BoundedQueue<InterfaceWatcherError> errors_;
  BoundedQueue<uint16_t> started_;

  std::mutex setupMutex_;  // guards every field below, and every setup
  std::optional<WatchedAdapter> adapter_;
  std::vector<StoredEvent> storedEvents_;
  std::unique_ptr<ChangeRegistration> interfaceChange_;
  Registrations monitors4_, monitors6_;
  std::unique_ptr<Timer> watchdog_;  // corelink
  bool destroyed_ = false;
};

}  // namespace hl
