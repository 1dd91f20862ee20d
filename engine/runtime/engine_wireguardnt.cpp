/*
 * Answers the driver library's calls with in-process engines, one for each adapter, found by
 * handle in a map. An adapter is created, configured from a binary buffer that is first turned
 * into set text, and then brought up. Calls on an existing adapter run under the one mutex, while
 * engines are built and destroyed outside it.
 */
#include "engine/runtime/engine_wireguardnt.h"

#include "engine/runtime/driver_configuration.h"

namespace hl::engine {

EngineWireGuardNt::EngineWireGuardNt(Clock& clock, Wintun& tunDriver, UdpStack& udp, Log& log)
    : clock_(clock), udp_(udp), wintun_(tunDriver, log) {}

EngineWireGuardNt::~EngineWireGuardNt() = default;

void EngineWireGuardNt::setLogger(DriverLogger logger) { logger_ = std::move(logger); }

// The lock is held for the whole action, so closeAdapter cannot take the engine away halfway. The
// mutex is not recursive: an action must not call another method that locks it. The action's
// return type must be constructible from an Error, for the unknown handle.
template <typename Action>
auto EngineWireGuardNt::withAdapter(WireGuardAdapterHandle handle, Action action)
    -> decltype(action(std::declval<Adapter&>())) {
  std::lock_guard lock(mutex_);
  const auto it = adapters_.find(handle);
  if (it == adapters_.end()) return Error::system(win::kInvalidHandle);
  return action(it->second);
}

Result<WireGuardAdapterHandle> EngineWireGuardNt::createAdapter(std::string_view name,
                                                                std::string_view tunnelType,
                                                                const Guid& guid) {
  auto tun = TunDevice::create(wintun_, name, tunnelType, guid, [] {});
  if (!tun) return tun.error();
  auto engine = std::make_unique<TunnelEngine>(clock_, std::move(*tun), udp_);
  if (logger_) logger_(DriverLogLevel::kInfo, "Created adapter " + std::string(name));
  std::lock_guard lock(mutex_);
  // Handles count up from 1 and are not reused, so a closed handle stays unknown instead of naming
  // a later adapter.
  const WireGuardAdapterHandle handle = nextHandle_++;
  adapters_[handle].engine = std::move(engine);
  return handle;
}

Result<uint64_t> EngineWireGuardNt::getAdapterLuid(WireGuardAdapterHandle handle) {
  return withAdapter(handle, [](Adapter& a) -> Result<uint64_t> { return a.engine->tun().luid(); });
}

Error EngineWireGuardNt::setAdapterLogging(WireGuardAdapterHandle handle, bool) {
  // Does nothing to the adapter, but still refuses an unknown handle.
  return withAdapter(handle, [](Adapter&) -> Error { return {}; });
}

Error EngineWireGuardNt::setConfiguration(WireGuardAdapterHandle handle,
                                          std::span<const uint8_t> configuration) {
  return withAdapter(handle, [&](Adapter& a) -> Error {
    // The whole buffer is read before the engine sees any of it, so a malformed one leaves the
    // engine untouched.
    auto text = setTextFromDriverConfiguration(configuration);
    if (!text) return text.error();
    // Whatever reason the engine gives for refusing the text, the caller sees an invalid
    // parameter.
    if (a.engine->ipcSet(text->view())) return Error::system(win::kInvalidParameter);
    return {};
  });
}

Error EngineWireGuardNt::setAdapterState(WireGuardAdapterHandle handle,
                                         WireGuardAdapterState state) {
  return withAdapter(handle, [state](Adapter& a) -> Error {
    // Asking for down succeeds without effect, and getAdapterState goes on reporting up. Asking
    // for up twice starts the engine once.
    if (state != WireGuardAdapterState::kUp || a.up) return {};
    if (Error error = a.engine->up()) return error;
    // Set only after success, so a failed start is reported as down and can be tried again.
    a.up = true;
    return {};
  });
}

Result<WireGuardAdapterState> EngineWireGuardNt::getAdapterState(WireGuardAdapterHandle handle) {
  return withAdapter(handle, [](Adapter& a) -> Result<WireGuardAdapterState> {
    return a.up ? WireGuardAdapterState::kUp : WireGuardAdapterState::kDown;
  });
}

void EngineWireGuardNt::closeAdapter(WireGuardAdapterHandle handle) {
  std::unique_ptr<TunnelEngine> engine;
  {
    std::lock_guard lock(mutex_);
    const auto it = adapters_.find(handle);
    if (it == adapters_.end()) return;
    // Moving the engine out lets the entry go at once: later calls get an invalid handle while the
    // engine is still shutting down.
    engine = std::move(it->second.engine);
    adapters_.erase(it);
  }
  engine.reset();  // outside the lock: closing joins the engine's tasks
}

}  // namespace hl::engine
