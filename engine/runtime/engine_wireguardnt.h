// The WireGuardNT driver library stood in for by this engine, in-process: each adapter is a TUN
// device with its own engine, configured from the driver's binary buffer. It lets the driver's
// callers run where the driver does not exist.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/log.h"
#include "engine/runtime/tunnel_engine.h"
#include "platform/udp.h"
#include "platform/wintun.h"
#include "platform/wireguardnt.h"

namespace hl::engine {

// The version the library reports for itself: 1.0.
inline constexpr uint32_t kEngineDriverVersion = 0x00010000;

class EngineWireGuardNt final : public WireGuardNt {
 public:
  // `tunDriver` makes the adapters' TUN devices and `udp` their sockets.
  EngineWireGuardNt(Clock& clock, Wintun& tunDriver, UdpStack& udp, Log& log);
  ~EngineWireGuardNt() override;

  Error loadLibrary() override { return {}; }
  Error getProcAddress(std::string_view) override { return {}; }
  void setLogger(DriverLogger logger) override;
  Result<WireGuardAdapterHandle> createAdapter(std::string_view name, std::string_view tunnelType,
                                               const Guid& guid) override;
  Result<uint64_t> getAdapterLuid(WireGuardAdapterHandle adapter) override;
  Result<uint32_t> getRunningDriverVersion() override { return kEngineDriverVersion; }
  // The engine writes no per-adapter log, so there is nothing to switch.
  Error setAdapterLogging(WireGuardAdapterHandle adapter, bool on) override;
  // ERROR_INVALID_PARAMETER for a buffer that is not a valid configuration; nothing changes then.
  Error setConfiguration(WireGuardAdapterHandle adapter,
                         std::span<const uint8_t> configuration) override;
  // Up starts the engine's traffic; an engine once up stays up until its adapter closes.
  Error setAdapterState(WireGuardAdapterHandle adapter, WireGuardAdapterState state) override;
  Result<WireGuardAdapterState> getAdapterState(WireGuardAdapterHandle adapter) override;
  void closeAdapter(WireGuardAdapterHandle adapter) override;

 private:
  struct Adapter {
    std::unique_ptr<TunnelEngine> engine;
    bool up = false;
  };
  // Runs `action` on the adapter under the lock; ERROR_INVALID_HANDLE for an unknown handle.
  template <typename Action>
  auto withAdapter(WireGuardAdapterHandle handle, Action action) -> decltype(action(std::declval<Adapter&>()));

  Clock& clock_;
  UdpStack& udp_;
  WintunLibrary wintun_;
  DriverLogger logger_;  // set before adapters are made
  std::mutex mutex_;     // guards the fields below
  std::map<WireGuardAdapterHandle, Adapter> adapters_;
  WireGuardAdapterHandle nextHandle_ = 1;
};

}  // namespace hl::engine
