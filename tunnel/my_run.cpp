/*
 * Runs one tunnel from loading its configuration to shutting down, with a start sequence and a
 * final wait for each of two variants. The start is a list of small steps, each run under
 * stepMutex_; what the teardown must release goes into state_, and a failed step stores its error
 * there and ends the start. The run then sleeps on the doorbell until a watcher error, a signal
 * or, on Hushlink, a closed device. The signal task may begin the teardown at any moment, so both
 * threads go through teardown(), whose body runs once.
 */
#include "tunnel/my_run.h"

#include "base/secure.h"
#include "base/task.h"
#include "tunnel/defaultroutemonitor.h"
#include "tunnel/deterministicguid.h"
#include "tunnel/interfacewatcher.h"
#include "tunnel/ipcpermissions.h"
#include "tunnel/mtumonitor.h"
#include "tunnel/privileges.h"
#include "tunnel/version_banner.h"
#include "tunnelconf/engine_config.h"
#include "tunnelconf/load.h"

namespace hl {
namespace {

constexpr const char* kTunnelType = "WireGuard";

// The high 16 bits are the major number and the low 16 the minor: 0x00010004 gives "1.4".
std::string versionText(uint32_t version) {
  return std::to_string(version >> 16) + "." + std::to_string(version & 0xFFFF);
}

}  // namespace

TunnelRun::TunnelRun(Variant variant, TunnelPorts& ports, Log& log, RunStages stages,
                     std::function<void(int status)> exitProcess)
    : variant_(variant),
      ports_(ports),
      log_(log),
      stages_(std::move(stages)),
      exitProcess_(std::move(exitProcess)),
      wintun_(ports.wintun, log),
      wireguard_(ports.wireguard, log),
      bootTimeStart_(variant, ports.service, ports.clock, log),
      resolver_(ports.names, bootTimeStart_, ports.clock, log, stopWaits_.get_token()),
      scripts_(variant, ports.registry, ports.processes, log),
      addresses_(variant, ports.ipHelper, ports.ipConfig, ports.clock, log, bootTimeStart_),
      firewall_(ports.wfp, ports.guids, ports.process),
      pitfalls_({ports.services, ports.systemInfo, ports.fileVersions, ports.ipHelper,
                 ports.ipConfig, log}) {
  completeStages();
}

// Fills in only the stages the caller left empty, so a supplied one replaces the real work. The
// defaults capture `this` and so must not be called after the run is gone.
void TunnelRun::completeStages() {
  if (!stages_.runScript) {
    stages_.runScript = [this](const std::string& command, const std::string& tunnelName) {
      return scripts_.runScriptCommand(command, tunnelName);
    };
  }
  if (!stages_.enableFirewall) stages_.enableFirewall = [this] { return firewall_.EnableFirewall(); };
  if (!stages_.controlPipeDescriptor) {
    stages_.controlPipeDescriptor = [this](std::string_view path) {
      return CopyConfigOwnerToIPCSecurityDescriptor(ports_.security, path,
                                                    kDefaultControlPipeDescriptor);
    };
  }
  if (!stages_.watchInterface) {
    stages_.watchInterface = [this](Doorbell& doorbell) -> Result<std::unique_ptr<InterfaceWatcher>> {
      WatcherContext context{variant_, ports_.ipConfig, ports_.clock, log_, addresses_,
                             [this] { firewall_.DisableFirewall(); }, {}, {}};
      // The watcher calls this for one family at a time. Hushlink has sockets of its own to bind,
      // so it follows the default route itself; the other variant needs just the MTU of that
      // route's interface.
      context.startMonitor = [this](uint16_t family, const WatchedAdapter& adapter) {
        const MonitorPorts monitorPorts{ports_.ipHelper, ports_.ipConfig, ports_.clock, log_};
        if (variant_ == Variant::kHushlink) {
          return monitorDefaultRoutes(family, *adapter.binder,
                                      hasDefaultRoute(family, adapter.conf->peers), adapter.luid,
                                      monitorPorts);
        }
        return monitorMTU(family, adapter.luid, monitorPorts);
      };
      context.evaluateDynamicPitfalls = [this](uint16_t family, const WatchedAdapter& adapter) {
        pitfalls_.evaluateDynamicPitfalls(family, *adapter.conf, adapter.luid);
      };
      auto watcher = interfaceWatcher::watchInterface(std::move(context), doorbell);
      if (!watcher) return watcher.error();
      return std::unique_ptr<InterfaceWatcher>(std::move(*watcher));
    };
  }
}

// The signal task is joined first because it may still be inside teardown(), which takes
// stepMutex_; joining it with the lock held could deadlock.
TunnelRun::~TunnelRun() {
  signalTask_.request_stop();
  if (signalTask_.joinable()) signalTask_.join();
  // A run whose start was cut short by a signal may still hold resources; they go with the state.
  std::lock_guard lock(stepMutex_);
  if (state_.listener) state_.listener->close();
  if (acceptTask_.joinable()) acceptTask_.join();
}

// Signals are registered before the configuration is loaded, so that an interrupt during loading
// also ends in a teardown. The teardown is called whether the start succeeded, failed or was cut
// short.
void TunnelRun::MyRun(std::string_view path) {
  signalRegistration_ = ports_.signals.notify(signals_);
  signalTask_ = startTask("signals", [this](std::stop_token stop) { signalLoop(stop); });

  // Loading goes through runSteps as a list of one, which gives it the same lock and the same
  // check for a teardown as the later steps.
  const std::function<bool()> load[] = {[&] { return loadConfiguration(path); }};
  if (runSteps(load)) {
    if (variant_ == Variant::kHushlink) {
      runHushlink(path);
    } else {
      runCorelink();
    }
  }
  teardown();
}

bool TunnelRun::loadConfiguration(std::string_view path) {
  auto configuration = LoadTunnelConfig(path, variant_, ports_.dpapi);
  if (!check(configuration.error(), FailedStep::kLoadConfiguration)) return false;
  RemoveDuplicateEntries(*configuration);
  // Set only on success; the teardown tests it before it runs a hook.
  state_.configuration = std::move(*configuration);
  return true;
}

// On true the caller holds stepMutex_ and must call endStep(); on false the lock is already
// released. The flag is read after locking, because a teardown may have begun while this thread
// waited.
bool TunnelRun::beginStep() {
  stepMutex_.lock();
  if (!tearingDown_) return true;
  stepMutex_.unlock();
  return false;
}

void TunnelRun::endStep() { stepMutex_.unlock(); }

// False means either a failed step or a teardown that has begun; in both cases the caller skips
// its final wait and MyRun goes on to the teardown.
bool TunnelRun::runSteps(std::span<const std::function<bool()>> steps) {
  for (const auto& body : steps) {
    // One step at a time under the lock, so that a teardown that begins meanwhile waits for the
    // step in progress only and the steps after it never run.
    if (!beginStep()) return false;
    const bool going = body();
    endStep();
    if (!going) return false;
  }
  return true;
}

// Turns a step's result into "go on" or "stop". It writes state_, so it must be called from within
// a step, where stepMutex_ is held.
bool TunnelRun::check(Error error, FailedStep step) {
  if (!error) return true;
  // A step cut short by a teardown that has begun (a signal cancels its waits) has not failed.
  if (tearingDown_) return false;
  state_.error = std::move(error);
  state_.serviceError = serviceErrorOf(variant_, step);
  return false;
}

// Needs a loaded configuration, since it reads the tunnel's name from it.
Error TunnelRun::runScript(const std::string& command) {
  return stages_.runScript(command, state_.configuration->name);
}

// The watcher starts before the adapter exists and is told about it later through Configure. It
// gets the doorbell so that its events can wake the final wait.
bool TunnelRun::watchInterface(FailedStep step) {
  log_.line("Watching network interfaces");
  auto watcher = stages_.watchInterface(doorbell_);
  if (!check(watcher.error(), step)) return false;
  state_.watcher = std::move(*watcher);
  return true;
}

void TunnelRun::logStart(const std::string& startingLine) {
  // The prefix goes in before the first line, so that this line and those after it carry the
  // tunnel's name, such as "[wg0] ".
  log_.setPrefix("[" + state_.configuration->name + "] ");
  log_.line(startingLine);
}

// The steps share `descriptor` and `uapiText` by reference: early steps fill them and the
// configuration step uses them. The order matters: the adapter and the firewall are set up before
// privileges are dropped, and the engine takes over the TUN device only after that.
void TunnelRun::runHushlink(std::string_view path) {
  std::string descriptor;
  std::string uapiText;
  const std::function<bool()> steps[] = {
      [&] {
        auto ownerDescriptor = stages_.controlPipeDescriptor(path);
        if (!check(ownerDescriptor.error(), FailedStep::kLoadConfiguration)) return false;
        descriptor = *ownerDescriptor;
        logStart("Starting " + versionBanner(variant_, ports_.os, ports_.registry));
        return true;
      },
      [&] { return watchInterface(FailedStep::kSetInterface); },
      [&] {
        log_.line("Resolving DNS names");
        auto text = BuildUapiSetText(*state_.configuration, resolver_);
        if (!check(text.error(), FailedStep::kResolveEndpoints)) return false;
        uapiText = std::move(*text);
        return true;
      },
      [&] { return createTunDevice(); },
      [&] {
        // The version is asked for once the adapter has been created. Failing to read it costs a
        // warning, not the start.
        if (auto version = wintun_.runningDriverVersion()) {
          log_.line("Using Wintun/" + versionText(*version));
        } else {
          log_.line("Warning: unable to determine Wintun version: " + version.error().message());
        }
        return check(runScript(state_.configuration->interface.preUp), FailedStep::kScript);
      },
      [&] { return enableFirewall(); },
      [&] { return dropPrivilegesStep(); },
      [&] {
        log_.line("Creating interface instance");
        // Ownership of the TUN device moves to the engine here. From now on the teardown closes
        // the device instead of resetting state_.tun.
        state_.device = std::make_unique<engine::TunnelEngine>(ports_.clock, std::move(state_.tun),
                                                               ports_.udp, engineLogger());
        return true;
      },
      [&] {
        // The result is kept aside so that the text is wiped on failure as well as on success.
        const bool set = setEngineConfiguration(uapiText, descriptor);
        wipe(uapiText);
        return set;
      },
      [&] {
        bringPeersUp();
        return true;
      },
      [&] {
        log_.line("Listening for UAPI requests");
        acceptTask_ =
            startTask("control accept", [this](std::stop_token stop) { acceptLoop(stop); });
        return true;
      },
      [&] { return check(runScript(state_.configuration->interface.postUp), FailedStep::kScript); },
      [&] {
        log_.line("Startup complete");
        return true;
      },
  };
  // The final wait runs without stepMutex_; holding it would block a teardown begun by a signal.
  if (runSteps(steps)) finalWaitHushlink();
}

bool TunnelRun::createTunDevice() {
  log_.line("Creating Wintun interface");
  auto tun = engine::TunDevice::create(wintun_, state_.configuration->name, kTunnelType,
                                       deterministicGUID(*state_.configuration), [this] {
                                         // The flag is set before the ring, so that the wait loop
                                         // finds it when it wakes.
                                         deviceClosed_ = true;
                                         doorbell_.ring();
                                       });
  if (!check(tun.error(), FailedStep::kCreateAdapter)) return false;
  state_.tun = std::move(*tun);
  return true;
}

bool TunnelRun::enableFirewall() {
  log_.line("Enabling firewall rules");
  return check(stages_.enableFirewall(), FailedStep::kEnableFirewall);
}

bool TunnelRun::dropPrivilegesStep() {
  log_.line("Dropping privileges");
  return check(dropPrivileges(ports_.token), FailedStep::kDropPrivileges);
}

// The pipe is opened before the engine is configured, but connections are accepted only from a
// later step on. If ipcSet fails, the listener is already in state_ and the teardown closes it.
bool TunnelRun::setEngineConfiguration(const std::string& uapiText, const std::string& descriptor) {
  log_.line("Setting interface configuration");
  auto listener =
      ControlListener::ListenControlPipe(ports_.pipes, state_.configuration->name, descriptor);
  if (!check(listener.error(), FailedStep::kListenPipe)) return false;
  state_.listener = std::move(*listener);
  return check(state_.device->ipcSet(uapiText), FailedStep::kSetConfiguration);
}

// Both callbacks of the logger write to the run's log, so the engine's messages carry the tunnel's
// prefix too.
engine::EngineLogger TunnelRun::engineLogger() {
  const auto toLog = [this](std::string_view message) { log_.line(message); };
  return {toLog, toLog};
}

void TunnelRun::bringPeersUp() {
  log_.line("Bringing peers up");
  // The run goes on without working sockets, but a dead tunnel must not look healthy.
  if (Error error = state_.device->up()) {
    log_.line("Warning: unable to bring the device up: " + error.message());
  }
  // The watcher gets pointers into state_, so it has to be destroyed before the device; the
  // teardown keeps to that order. The null entry is the driver adapter, which this variant does
  // not have.
  if (state_.watcher) {
    state_.watcher->Configure(WatchedAdapter{&*state_.configuration, &state_.device->binder(),
                                             &state_.device->tun(), nullptr,
                                             state_.device->tun().luid()});
  }
}

// `luid` is filled by the adapter step and read when the watcher is configured. "Startup complete"
// is not logged here but in the final wait, once the watcher reports a start.
void TunnelRun::runCorelink() {
  uint64_t luid = 0;
  const std::function<bool()> steps[] = {
      [&] {
        logStart(std::string("Starting") + (bootTimeStart_.holds() ? " at boot" : "") + " " +
                 versionBanner(variant_, ports_.os, ports_.registry));
        pitfalls_.evaluateStaticPitfalls();
        return true;
      },
      [&] { return watchInterface(FailedStep::kConfigureAdapter); },
      [&] {
        log_.line("Resolving DNS names");
        return check(resolver_.ResolvePeerEndpoints(*state_.configuration),
                     FailedStep::kResolveEndpoints);
      },
      [&] { return createWireGuardAdapter(luid); },
      [&] { return check(runScript(state_.configuration->interface.preUp), FailedStep::kScript); },
      [&] { return enableFirewall(); },
      [&] { return dropPrivilegesStep(); },
      [&] {
        log_.line("Setting interface configuration");
        std::vector<uint8_t> buffer = BuildDriverConfiguration(*state_.configuration);
        // The buffer is wiped whatever the outcome. The adapter is brought up only if it took the
        // configuration, since `set &&` skips the call otherwise.
        const bool set =
            check(state_.adapter->setConfiguration(buffer), FailedStep::kSetConfiguration);
        wipe(buffer);
        return set &&
               check(state_.adapter->setState(WireGuardAdapterState::kUp), FailedStep::kBringUp);
      },
      [&] {
        if (state_.watcher) {
          state_.watcher->Configure(
              WatchedAdapter{&*state_.configuration, nullptr, nullptr, state_.adapter.get(), luid});
        }
        return true;
      },
      [&] { return check(runScript(state_.configuration->interface.postUp), FailedStep::kScript); },
  };
  if (runSteps(steps)) finalWaitCorelink();
}

// Creates the adapter, reads its LUID and the driver's version and turns its logging on.
bool TunnelRun::createWireGuardAdapter(uint64_t& luid) {
  log_.line("Creating network adapter");
  auto adapter = wireguard_.createAdapter(state_.configuration->name, kTunnelType,
                                          deterministicGUID(*state_.configuration));
  // The error is wrapped only when there is one, because check() takes an empty Error as success.
  if (!check(adapter.error() ? Error::wrap("Error creating adapter", adapter.error()) : Error(),
             FailedStep::kCreateAdapter)) {
    return false;
  }
  // Stored before the LUID is read, so that the teardown releases the adapter if a later call in
  // this step fails.
  state_.adapter = std::move(*adapter);
  auto adapterLuid = state_.adapter->luid();
  if (!check(adapterLuid.error(), FailedStep::kCreateAdapter)) return false;
  luid = *adapterLuid;
  if (auto version = wireguard_.runningDriverVersion()) {
    log_.line("Using WireGuardNT/" + versionText(*version));
  } else {
    log_.line("Warning: unable to determine driver version: " + version.error().message());
  }
  // Unlike an unknown driver version, a failure to turn logging on ends the start.
  Error logging = state_.adapter->setLogging(true);
  return check(logging ? Error::wrap("Error enabling adapter logging", logging) : Error(),
               FailedStep::kCreateAdapter);
}

void TunnelRun::finalWaitHushlink() {
  while (true) {
    // The count is read before the conditions are checked. If it is 3 and a ring makes it 4 during
    // the checks, waitPast(3) does not sleep, so no event is missed.
    const uint64_t seen = doorbell_.rings();
    if (tearingDown_ || deviceClosed_) return;
    if (state_.watcher) {
      if (auto event = state_.watcher->errors().tryPop()) return recordWatcherError(*event);
    }
    doorbell_.waitPast(seen);
  }
}

// The final wait runs outside the steps, so it takes the lock itself; a teardown on the signal
// task may be reading the same fields.
void TunnelRun::recordWatcherError(const InterfaceWatcherError& event) {
  std::lock_guard lock(stepMutex_);
  state_.error = event.err;
  state_.serviceError = event.serviceError;
}

void TunnelRun::finalWaitCorelink() {
  bool announced = false;
  while (true) {
    const uint64_t seen = doorbell_.rings();
    if (tearingDown_) return;
    if (state_.watcher) {
      if (auto event = state_.watcher->errors().tryPop()) return recordWatcherError(*event);
      // Start events may come more than once, but the line is logged for the first alone.
      // `continue` looks for further events before sleeping, as one ring may stand for several.
      if (state_.watcher->started().tryPop()) {
        if (!announced) log_.line("Startup complete");
        announced = true;
        continue;
      }
    }
    doorbell_.waitPast(seen);
  }
}

// Called by MyRun and by the signal task. The second caller blocks until the first has finished,
// so the process does not exit halfway through a teardown.
void TunnelRun::teardown() { std::call_once(teardownOnce_, [this] { teardownSteps(); }); }

// The flag comes first: a wait cancelled by request_stop() returns an error, and check() must
// already see the teardown to avoid recording it as a failure. The ring then wakes a final wait.
void TunnelRun::stopStarting() {
  tearingDown_ = true;
  stopWaits_.request_stop();
  doorbell_.ring();
}

void TunnelRun::teardownSteps() {
  stopStarting();
  // Waits for the step in progress; the start takes no further step.
  std::lock_guard lock(stepMutex_);
  RunState& s = state_;
  // A service error puts its text in front of the cause, as "code text: cause", or stands alone
  // when no cause was recorded.
  if (s.serviceError != 0) {
    const std::string codeText = serviceErrorText(variant_, s.serviceError);
    s.error = s.error ? Error::withCause(codeText + ": " + s.error.message(), s.error)
                      : Error::text(codeText);
  }
  if (s.error) log_.line(s.error.message());
  // Worked out before anything is released, because the adapter is already reset when the postDown
  // hook is considered.
  const bool deviceExists = s.device || s.adapter;
  // The preDown hook runs only if a device was made and no error is recorded. Its own failure
  // becomes the run's error, which also skips postDown.
  if (!s.error && deviceExists && s.configuration) s.error = runScript(s.configuration->interface.preDown);
  // The watcher goes first because it holds pointers to the device or adapter. Closing the
  // listener then makes accept() fail, which lets the accept task end before the device it uses is
  // closed.
  if (s.watcher) s.watcher->Destroy();
  if (s.listener) s.listener->close();
  if (acceptTask_.joinable()) acceptTask_.join();
  if (s.device) {
    s.device->close();
  } else {
    s.tun.reset();
  }
  s.adapter.reset();
  if (!s.error && deviceExists && s.configuration) (void)runScript(s.configuration->interface.postDown);
  log_.line("Shutting down");
}

// Handles a single signal. An empty result means the destructor asked the task to stop, so there
// is nothing to tear down from here.
void TunnelRun::signalLoop(std::stop_token stop) {
  auto signal = signals_.pop(stop);
  if (!signal) return;
  // Before the line, so that no start step begins after it.
  stopStarting();
  log_.line(std::string("Signal ") + signalName(*signal) + " received");
  teardown();
  exitProcess_(0);
}

void TunnelRun::acceptLoop(std::stop_token stop) {
  // The listener and the device were set before this task started and stay until the run is
  // destroyed (the teardown closes them and joins this task first), so no lock is needed here.
  // The listener fails only once it is closed; it retries failed accepts itself.
  while (!stop.stop_requested()) {
    auto connection = state_.listener->accept();
    if (!connection) return;
    // The connection is moved into the engine, so this loop keeps nothing to close.
    state_.device->serveConnection(std::move(*connection));
  }
}

}  // namespace hl
