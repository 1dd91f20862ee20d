// The Wintun and WireGuardNT drivers of the simulated machine. Their adapters join the network
// model as virtual adapters named after the tunnel.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/sim_faults.h"
#include "platform/sim/sim_library.h"
#include "platform/sim/sim_network.h"
#include "platform/wintun.h"
#include "platform/wireguardnt.h"

namespace hl {

// What a test reads back about one driver adapter.
struct SimDriverAdapter {
  std::string name;
  std::string tunnelType;
  std::optional<Guid> guid;
  uint64_t luid = 0;
  bool sessionRunning = false;                       // Wintun
  WireGuardAdapterState state = WireGuardAdapterState::kDown;  // WireGuardNT
  bool logging = false;                              // WireGuardNT
  std::vector<uint8_t> configuration;                // WireGuardNT: the last buffer set
  bool pulled = false;                               // removed underneath its owner
};

// The state both drivers share: adapters keyed by a handle, the driver version and the logger.
class SimDriverCore {
 public:
  SimDriverCore(SimNetwork& network, SimFaults& faults, std::string prefix, uint32_t version);

  std::vector<SimDriverAdapter> adapters() const;
  void setDriverVersion(std::optional<uint32_t> version);
  // The adapter vanishes underneath its owner, as when its device is removed: sessions on it end.
  void pullAdapter(std::string_view name);

 protected:
  Result<uint64_t> create(std::string_view name, std::string_view tunnelType,
                          const std::optional<Guid>& guid);
  void close(uint64_t handle);
  // Runs `change` on the adapter; ERROR_INVALID_HANDLE for an unknown handle.
  Error update(uint64_t handle, const std::function<void(SimDriverAdapter&)>& change);
  Result<SimDriverAdapter> find(uint64_t handle) const;
  uint64_t handleOf(std::string_view name) const;  // 0: no such adapter
  // Blocks until the adapter is pulled (true) or `stop` is requested (false).
  bool waitPulled(uint64_t handle, std::stop_token stop);
  Result<uint32_t> version();
  void setLoggerLocked(DriverLogger logger);
  void log(DriverLogLevel level, const std::string& message);
  // The injected fault of the driver function `function`, if any.
  Error fault(const std::string& function);

 private:
  SimNetwork& network_;
  SimFaults& faults_;
  const std::string prefix_;  // the library's function prefix: "Wintun" or "WireGuard"
  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable_any pulled_;
  std::map<uint64_t, SimDriverAdapter> adapters_;
  uint64_t nextHandle_ = 1;
  std::optional<uint32_t> version_;
  DriverLogger logger_;
};

class SimWintun final : public Wintun, public SimLibrary, public SimDriverCore {
 public:
  SimWintun(SimNetwork& network, SimFaults& faults);

  void setLogger(DriverLogger logger) override;
  Result<std::unique_ptr<WintunAdapter>> createAdapter(std::string_view name,
                                                       std::string_view tunnelType,
                                                       const std::optional<Guid>& guid) override;
  Result<uint32_t> runningDriverVersion() override;

 private:
  class Adapter;
  class Session;
};

class SimWireGuardNt final : public WireGuardNt, public SimLibrary, public SimDriverCore {
 public:
  SimWireGuardNt(SimNetwork& network, SimFaults& faults);

  void setLogger(DriverLogger logger) override;
  Result<WireGuardAdapterHandle> createAdapter(std::string_view name, std::string_view tunnelType,
                                               const Guid& guid) override;
  Result<uint64_t> getAdapterLuid(WireGuardAdapterHandle adapter) override;
  Result<uint32_t> getRunningDriverVersion() override;
  Error setAdapterLogging(WireGuardAdapterHandle adapter, bool on) override;
  Error setConfiguration(WireGuardAdapterHandle adapter,
                         std::span<const uint8_t> configuration) override;
  Error setAdapterState(WireGuardAdapterHandle adapter, WireGuardAdapterState state) override;
  // The driver takes every adapter down, as after a reset of the device.
  void setAllAdaptersDown();
  Result<WireGuardAdapterState> getAdapterState(WireGuardAdapterHandle adapter) override;
  void closeAdapter(WireGuardAdapterHandle adapter) override;
};

}  // namespace hl
