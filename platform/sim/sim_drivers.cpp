/*
 * Keeps simulated tunnel adapters in memory and moves packets between a driver's user and the
 * simulated network stack. SimDriverCore holds the adapters and their two packet rings by handle,
 * under one mutex with one condition variable; fromStack runs towards the driver's user and
 * toStack away from it. The Wintun side wraps handles in objects that close themselves, while the
 * WireGuardNT side hands out bare handles. Driver calls that can be made to fail ask the fault
 * source before they change anything.
 */
#include "platform/sim/sim_drivers.h"

namespace hl {

SimDriverCore::SimDriverCore(SimNetwork& network, SimFaults& faults, std::string prefix,
                             uint32_t version)
    : network_(network), faults_(faults), prefix_(std::move(prefix)), version_(version) {}

std::vector<SimDriverAdapter> SimDriverCore::adapters() const {
  std::lock_guard lock(mutex_);
  std::vector<SimDriverAdapter> out;
  for (const auto& [handle, adapter] : adapters_) out.push_back(adapter);
  return out;
}

void SimDriverCore::setDriverVersion(std::optional<uint32_t> version) {
  std::lock_guard lock(mutex_);
  version_ = version;
}

// Counts a call under the prefixed name, so CreateAdapter on the Wintun driver is the operation
// "WintunCreateAdapter"; an empty Error lets the call go ahead.
Error SimDriverCore::fault(const std::string& function) {
  if (auto code = faults_.onCall(prefix_ + function)) return Error::system(*code);
  return {};
}

Result<uint64_t> SimDriverCore::create(std::string_view name, std::string_view tunnelType,
                                       const std::optional<Guid>& guid) {
  if (Error error = fault("CreateAdapter")) {
    log(DriverLogLevel::kError, "Failed to create adapter: " + error.message());
    return error;
  }
  SimAdapter network;
  network.alias = std::u16string(name.begin(), name.end());
  network.description = u"Simulated " + std::u16string(tunnelType.begin(), tunnelType.end());
  network.type = if_type::kPropVirtual;
  network.mtu = 1420;
  if (guid) network.name = guidText(*guid);
  network.ndisBound = false;
  // The network is called before mutex_ is taken, and its answer supplies the LUID that ties the
  // handle to the network's adapter.
  const SimAdapter added = network_.addAdapter(network);
  // As on Windows, the adapter's IP interfaces come a little after it: their notifications are
  // delivered on tasks of their own.
  if (network_.autoIpInterfaces()) {
    network_.addIpInterface(added.luid, kAfInet);
    network_.addIpInterface(added.luid, kAfInet6);
  }
  uint64_t handle;
  {
    std::lock_guard lock(mutex_);
    // Handles count upwards and are not reused, so one kept after close finds no adapter instead
    // of a newer one.
    handle = nextHandle_++;
    adapters_[handle] = SimDriverAdapter{std::string(name), std::string(tunnelType), guid,
                                         added.luid, false, WireGuardAdapterState::kDown, false, {}};
  }
  log(DriverLogLevel::kInfo, "Created adapter " + std::string(name));
  return handle;
}

// Forgets the adapter and its rings, so packets still queued are lost. The LUID is copied out
// first because the network's adapter is removed only after the lock is released. An unknown or
// already closed handle does nothing.
void SimDriverCore::close(uint64_t handle) {
  uint64_t luid = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = adapters_.find(handle);
    if (it == adapters_.end()) return;
    luid = it->second.luid;
    adapters_.erase(it);
    rings_.erase(handle);
  }
  // A receiver blocked on this handle wakes, finds the entry gone and returns kHandleEof.
  changed_.notify_all();
  network_.removeAdapter(luid);
}

// Marks the adapter but keeps its entry: packet calls on the handle then fail with kHandleEof,
// while find, update and close still accept it.
void SimDriverCore::pullAdapter(std::string_view name) {
  std::lock_guard lock(mutex_);
  for (auto& [handle, adapter] : adapters_) {
    if (adapter.name == name) adapter.pulled = true;
  }
  changed_.notify_all();
}

// True means that an adapter of this name is present and not pulled, not that the packet was kept:
// when the ring already holds kRingPackets, the packet is dropped.
bool SimDriverCore::routeIntoAdapter(std::string_view name, std::vector<uint8_t> packet) {
  std::lock_guard lock(mutex_);
  for (const auto& [handle, adapter] : adapters_) {
    if (adapter.name != name || adapter.pulled) continue;
    auto& ring = rings_[handle].fromStack;
    if (ring.size() < kRingPackets) ring.push_back(std::move(packet));
    changed_.notify_all();
    return true;
  }
  return false;
}

// Waits up to 10 seconds for `count` packets, then takes what is there. With a count of 3 and 2
// packets queued at the timeout, it returns those 2.
std::vector<std::vector<uint8_t>> SimDriverCore::takeDelivered(std::string_view name,
                                                               size_t count) {
  std::unique_lock lock(mutex_);
  // Looked up anew at each check, since waiting releases the mutex and the adapter may come or go
  // meanwhile.
  auto ring = [&]() -> std::deque<std::vector<uint8_t>>* {
    for (const auto& [handle, adapter] : adapters_) {
      if (adapter.name == name) return &rings_[handle].toStack;
    }
    return nullptr;
  };
  changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    auto* packets = ring();
    return packets != nullptr && packets->size() >= count;
  });
  std::vector<std::vector<uint8_t>> taken;
  if (auto* packets = ring()) {
    while (!packets->empty() && taken.size() < count) {
      taken.push_back(std::move(packets->front()));
      packets->pop_front();
    }
  }
  return taken;
}

Result<size_t> SimDriverCore::receiveFromStack(uint64_t handle, std::span<uint8_t> buffer,
                                               std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The wait gives false only when a stop is requested and nothing else is ready, so a packet
    // already queued is still delivered after a stop.
    const bool woken = changed_.wait(lock, stop, [&] {
      auto it = adapters_.find(handle);
      return it == adapters_.end() || it->second.pulled || !rings_[handle].fromStack.empty();
    });
    if (!woken) return size_t{0};
    // With a 1500-byte buffer and a single 9000-byte packet queued, takeLocked drops the packet
    // and gives 0, and the loop waits again.
    auto taken = takeLocked(handle, buffer);
    if (!taken || *taken > 0) return taken;  // else only packets too long for the buffer were there
  }
}

// Never waits for a packet: 0 means that none that fits was queued.
Result<size_t> SimDriverCore::takeFromStack(uint64_t handle, std::span<uint8_t> buffer) {
  std::lock_guard lock(mutex_);
  return takeLocked(handle, buffer);
}

// The caller must hold mutex_. The pulled flag is checked before the ring, so packets still queued
// when the adapter was pulled are no longer handed out.
Result<size_t> SimDriverCore::takeLocked(uint64_t handle, std::span<uint8_t> buffer) {
  auto it = adapters_.find(handle);
  if (it == adapters_.end() || it->second.pulled) return Error::system(win::kHandleEof);
  auto& ring = rings_[handle].fromStack;
  while (!ring.empty()) {
    std::vector<uint8_t> packet = std::move(ring.front());
    ring.pop_front();
    if (packet.size() > buffer.size()) continue;
    std::copy(packet.begin(), packet.end(), buffer.begin());
    return packet.size();
  }
  return size_t{0};
}

Error SimDriverCore::sendToStack(uint64_t handle, std::span<const uint8_t> packet) {
  std::lock_guard lock(mutex_);
  auto it = adapters_.find(handle);
  if (it == adapters_.end() || it->second.pulled) return Error::system(win::kHandleEof);
  auto& ring = rings_[handle].toStack;
  // Here a full ring is reported to the sender, whereas routeIntoAdapter drops the packet and
  // still answers true.
  if (ring.size() >= kRingPackets) return Error::system(win::kBufferOverflow);
  ring.emplace_back(packet.begin(), packet.end());
  // All waiters are woken because one condition variable serves the receivers of every adapter as
  // well as takeDelivered; waking just one could pick a thread that still has nothing to do.
  changed_.notify_all();
  return {};
}

// `change` runs with mutex_ held, so it must edit only the record it is given and not call methods
// that take the lock.
Error SimDriverCore::update(uint64_t handle, const std::function<void(SimDriverAdapter&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = adapters_.find(handle);
  if (it == adapters_.end()) return Error::system(win::kInvalidHandle);
  change(it->second);
  return {};
}

// 0 stands for no adapter of that name.
uint64_t SimDriverCore::handleOf(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& [handle, adapter] : adapters_) {
    if (adapter.name == name) return handle;
  }
  return 0;
}

// The result is a copy, which later updates do not reach.
Result<SimDriverAdapter> SimDriverCore::find(uint64_t handle) const {
  std::lock_guard lock(mutex_);
  auto it = adapters_.find(handle);
  if (it == adapters_.end()) return Error::system(win::kInvalidHandle);
  return it->second;
}

Result<uint32_t> SimDriverCore::version() {
  std::lock_guard lock(mutex_);
  if (!version_) return Error::system(win::kFileNotFound);
  return *version_;
}

void SimDriverCore::setLoggerLocked(DriverLogger logger) {
  std::lock_guard lock(mutex_);
  logger_ = std::move(logger);
}

void SimDriverCore::log(DriverLogLevel level, const std::string& message) {
  DriverLogger logger;
  {
    std::lock_guard lock(mutex_);
    // Copying lets the callback run without mutex_ held, so it may call the driver itself. A
    // logger replaced in the meantime can still get this one message.
    logger = logger_;
  }
  if (logger) logger(level, message);
}

// Wintun: adapters and sessions are objects whose destruction closes them.

class SimWintun::Session final : public WintunSession {
 public:
  // Holds the handle, not the adapter object, so a session that outlives its adapter gets
  // kHandleEof from packet calls. The driver must outlive both.
  Session(SimWintun& driver, uint64_t handle) : driver_(driver), handle_(handle) {}
  // The result is ignored because the adapter may have been closed before its session.
  ~Session() override {
    (void)driver_.update(handle_, [](SimDriverAdapter& a) { a.sessionRunning = false; });
  }

  Result<size_t> receivePacket(std::span<uint8_t> buffer, std::stop_token stop) override {
    return driver_.receiveFromStack(handle_, buffer, stop);
  }
  Result<size_t> tryReceivePacket(std::span<uint8_t> buffer) override {
    return driver_.takeFromStack(handle_, buffer);
  }
  Error sendPacket(std::span<const uint8_t> packet) override {
    return driver_.sendToStack(handle_, packet);
  }

 private:
  SimWintun& driver_;
  const uint64_t handle_;
};

class SimWintun::Adapter final : public WintunAdapter {
 public:
  Adapter(SimWintun& driver, uint64_t handle, uint64_t luid)
      : driver_(driver), handle_(handle), luid_(luid) {}
  ~Adapter() override { driver_.close(handle_); }

  uint64_t luid() override { return luid_; }
  // The argument has no effect: the rings are bounded by kRingPackets whatever is passed.
  Result<std::unique_ptr<WintunSession>> startSession(uint32_t) override {
    if (Error error = driver_.fault("StartSession")) return error;
    if (Error error = driver_.update(handle_, [](SimDriverAdapter& a) { a.sessionRunning = true; })) {
      return error;
    }
    return std::unique_ptr<WintunSession>(std::make_unique<Session>(driver_, handle_));
  }

 private:
  SimWintun& driver_;
  const uint64_t handle_;
  const uint64_t luid_;
};

SimWintun::SimWintun(SimNetwork& network, SimFaults& faults)
    : SimDriverCore(network, faults, "Wintun", 0x000E0000) {}

void SimWintun::setLogger(DriverLogger logger) { setLoggerLocked(std::move(logger)); }

Result<std::unique_ptr<WintunAdapter>> SimWintun::createAdapter(std::string_view name,
                                                                std::string_view tunnelType,
                                                                const std::optional<Guid>& guid) {
  auto handle = create(name, tunnelType, guid);
  if (!handle) return handle.error();
  return std::unique_ptr<WintunAdapter>(std::make_unique<Adapter>(*this, *handle, find(*handle)->luid));
}

Result<uint32_t> SimWintun::runningDriverVersion() {
  // Two separate failures are possible: a configured fault, or kFileNotFound once setDriverVersion
  // has cleared the version.
  if (Error error = fault("GetRunningDriverVersion")) return error;
  return version();
}

// WireGuardNT: plain handles.

SimWireGuardNt::SimWireGuardNt(SimNetwork& network, SimFaults& faults)
    : SimDriverCore(network, faults, "WireGuard", 0x00010000) {}

void SimWireGuardNt::setLogger(DriverLogger logger) { setLoggerLocked(std::move(logger)); }

Result<WireGuardAdapterHandle> SimWireGuardNt::createAdapter(std::string_view name,
                                                             std::string_view tunnelType,
                                                             const Guid& guid) {
  return create(name, tunnelType, guid);
}

Result<uint64_t> SimWireGuardNt::getAdapterLuid(WireGuardAdapterHandle adapter) {
  auto found = find(adapter);
  if (!found) return found.error();
  return found->luid;
}

Result<uint32_t> SimWireGuardNt::getRunningDriverVersion() {
  if (Error error = fault("GetRunningDriverVersion")) return error;
  return version();
}

Error SimWireGuardNt::setAdapterLogging(WireGuardAdapterHandle adapter, bool on) {
  if (Error error = fault("SetAdapterLogging")) return error;
  return update(adapter, [on](SimDriverAdapter& a) { a.logging = on; });
}

Error SimWireGuardNt::setConfiguration(WireGuardAdapterHandle adapter,
                                       std::span<const uint8_t> configuration) {
  if (Error error = fault("SetConfiguration")) return error;
  // The bytes are stored unparsed, and a later call replaces them.
  return update(adapter, [&](SimDriverAdapter& a) {
    a.configuration.assign(configuration.begin(), configuration.end());
  });
}

Error SimWireGuardNt::setAdapterState(WireGuardAdapterHandle adapter, WireGuardAdapterState state) {
  if (Error error = fault("SetAdapterState")) return error;
  return update(adapter, [state](SimDriverAdapter& a) { a.state = state; });
}

// Goes through a snapshot from adapters() because update takes mutex_ itself. It does not ask
// fault, so no operation is counted.
void SimWireGuardNt::setAllAdaptersDown() {
  for (const SimDriverAdapter& adapter : adapters()) {
    (void)update(handleOf(adapter.name), [](SimDriverAdapter& a) {
      a.state = WireGuardAdapterState::kDown;
    });
  }
}

Result<WireGuardAdapterState> SimWireGuardNt::getAdapterState(WireGuardAdapterHandle adapter) {
  if (Error error = fault("GetAdapterState")) return error;
  auto found = find(adapter);
  if (!found) return found.error();
  return found->state;
}

// Nothing closes a bare handle by itself, so the caller must do it here for each adapter created.
void SimWireGuardNt::closeAdapter(WireGuardAdapterHandle adapter) { close(adapter); }

}  // namespace hl
