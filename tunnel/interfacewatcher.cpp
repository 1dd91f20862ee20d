/*
 * Turns notifications about new IP interfaces into the tunnel adapter's addresses, routes and DNS
 * servers, and removes them at the end. Events that arrive before Configure are stored and
 * replayed there; later ones go straight to setup, and setup failures leave through the error
 * queue. Handlers, Configure and Destroy meet on setupMutex_, which the private steps they call
 * expect to be held already. The order is watchInterface, Configure, Destroy; the destructor calls
 * Destroy as well, and a repeated call does nothing.
 */
#include "tunnel/interfacewatcher.h"

#include "base/secure.h"
#include "tunnel/wireguard_driver.h"
#include "tunnelconf/engine_config.h"

namespace hl {
namespace {

using namespace std::chrono_literals;

const char* familyName(uint16_t family) { return family == kAfInet ? "v4" : "v6"; }

}  // namespace

interfaceWatcher::interfaceWatcher(WatcherContext context, Doorbell& doorbell)
    : context_(std::move(context)), errors_(2, &doorbell), started_(4, &doorbell) {
  if (context_.variant == Variant::kCorelink) {
    // The callback takes no lock of the watcher, because the timer is reset and stopped with
    // setupMutex_ held.
    watchdog_ = std::make_unique<Timer>(context_.clock, [this] {
      report(3, Error::text("TCP/IP interface for adapter did not appear after one minute"));
    });
  }
}

Result<std::unique_ptr<interfaceWatcher>> interfaceWatcher::watchInterface(WatcherContext context,
                                                                           Doorbell& doorbell) {
  // The handler keeps a bare pointer, so the watcher needs a fixed heap address and must outlive
  // the registration; the destructor ends the registration through Destroy.
  std::unique_ptr<interfaceWatcher> watcher(new interfaceWatcher(std::move(context), doorbell));
  auto registration = watcher->context_.ipConfig.notifyIpInterfaceChange(
      kAfUnspec, [w = watcher.get()](const IpInterfaceRow& row, MibNotificationType type) {
        w->onInterfaceChange(row, type);
      });
  if (!registration) {
    if (watcher->context_.variant == Variant::kHushlink) return registration.error();
    return Error::wrap("unable to register interface change callback", registration.error());
  }
  // A handler may already be running on another thread, so the registration is stored under the
  // lock.
  std::lock_guard lock(watcher->setupMutex_);
  watcher->interfaceChange_ = std::move(*registration);
  return watcher;
}

interfaceWatcher::~interfaceWatcher() { Destroy(); }

void interfaceWatcher::report(ServiceError code, Error error) {
  (void)errors_.tryPush(InterfaceWatcherError{code, std::move(error)});
}

void interfaceWatcher::onInterfaceChange(const IpInterfaceRow& row, MibNotificationType type) {
  std::lock_guard lock(setupMutex_);
  if (type != MibNotificationType::kAddInstance) return;
  if (!adapter_) {
    // The tunnel's LUID is not known yet, so events of every adapter are kept and Configure picks
    // out the matching ones.
    storedEvents_.push_back({row.interfaceLuid, row.family});
    return;
  }
  if (row.interfaceLuid != adapter_->luid) return;
  setup(row.family);
  if (context_.variant == Variant::kCorelink) reinitializeIfDown();
}

void interfaceWatcher::Configure(const WatchedAdapter& adapter) {
  std::lock_guard lock(setupMutex_);
  // Armed before the replay, because a stored event makes setup stop the timer. Armed afterwards,
  // it could report a missing interface that had already appeared.
  if (watchdog_) watchdog_->reset(60s);
  adapter_ = adapter;
  for (const StoredEvent& event : storedEvents_) {
    if (event.luid == adapter.luid) setup(event.family);
  }
  storedEvents_.clear();
}

void interfaceWatcher::setup(uint16_t family) {
  const bool hushlink = context_.variant == Variant::kHushlink;
  if (!hushlink && watchdog_) watchdog_->stop();
  if (family != kAfInet && family != kAfInet6) return;
  // An interface that was removed and created again comes through here a second time; its old
  // monitors go before new ones start.
  monitorsOf(family).clear();
  if (context_.startMonitor) {
    if (hushlink) {
      context_.log.line(std::string("Monitoring default ") + familyName(family) + " routes");
    } else if (adapter_->conf->interface.mtu == 0) {
      context_.log.line(std::string("Monitoring MTU of default ") + familyName(family) + " routes");
    }
    if (hushlink || adapter_->conf->interface.mtu == 0) {
      auto monitors = context_.startMonitor(family, *adapter_);
      // The variants number their service errors differently: a monitor failure is 8 in hushlink
      // and 9 in corelink, a configuration failure below 9 and 10. Returning here leaves the
      // family without addresses.
      if (!monitors) return report(hushlink ? 8 : 9, monitors.error());
      monitorsOf(family) = std::move(*monitors);
    }
  }
  context_.log.line(std::string("Setting device ") + familyName(family) + " addresses");
  Error error = context_.addresses.configureInterface(family, *adapter_->conf, adapter_->luid,
                                                      adapter_->tun);
  if (error) return report(hushlink ? 9 : 10, error);
  if (hushlink) return;
  if (context_.evaluateDynamicPitfalls) context_.evaluateDynamicPitfalls(family, *adapter_);
  (void)started_.tryPush(family);
}

void interfaceWatcher::reinitializeIfDown() {
  auto state = adapter_->adapter->state();
  if (!state || *state != WireGuardAdapterState::kDown) return;
  context_.log.line("Reinitializing adapter configuration");
  std::vector<uint8_t> buffer = BuildDriverConfiguration(*adapter_->conf);
  // A refused configuration is only logged, and the adapter is still brought up below.
  if (Error error = adapter_->adapter->setConfiguration(buffer)) {
    context_.log.line(std::string(serviceErrorText(Variant::kCorelink, 6)) + ": " + error.message());
  }
  // Wiped whether or not the driver accepted it, so no return may come between building the buffer
  // and this line.
  wipe(buffer);
  if (Error error = adapter_->adapter->setState(WireGuardAdapterState::kUp)) {
    context_.log.line(std::string(serviceErrorText(Variant::kCorelink, 7)) + ": " + error.message());
  }
}

void interfaceWatcher::Destroy() {
  std::unique_ptr<ChangeRegistration> interfaceChange;
  {
    std::lock_guard lock(setupMutex_);
    if (destroyed_) return;
    destroyed_ = true;
    if (watchdog_) watchdog_->stop();
    interfaceChange = std::move(interfaceChange_);
  }
  // Unregistering waits for running handlers, which may be waiting for setupMutex_: never hold it
  // here. Once it returns, no handler can register another monitor.
  interfaceChange.reset();
  // The monitors, too, are taken out under the lock and ended without it.
  Registrations v4, v6;
  {
    std::lock_guard lock(setupMutex_);
    v4.swap(monitors4_);
    v6.swap(monitors6_);
  }
  v4.clear();
  v6.clear();
  std::lock_guard lock(setupMutex_);
  // Handlers and monitors have ended by now, so no notification can configure again what is
  // removed below.
  if (context_.disableFirewall) context_.disableFirewall();
  removeConfiguration();
}

void interfaceWatcher::removeConfiguration() {
  // Without an adapter Configure never ran, so no setup has left anything to remove.
  if (!adapter_) return;
  for (uint16_t family : {kAfInet, kAfInet6}) {
    (void)context_.addresses.replaceRoutes(family, adapter_->luid, {});
    (void)context_.addresses.replaceAddresses(family, adapter_->luid, {});
    (void)context_.addresses.setDns(family, adapter_->luid, {}, {});
  }
  adapter_.reset();
}

}  // namespace hl
