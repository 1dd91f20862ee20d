// The Wintun and WireGuardNT drivers of the simulated machine. Their adapters join the network
// model as virtual adapters named after the tunnel.
#pragma once

#include <condition_variable>
#include <deque>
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
  // The system's stack routes `packet` into the adapter named `name`, where its session reads it;
  // false when there is no such adapter.
  bool routeIntoAdapter(std::string_view name, std::vector<uint8_t> packet);
  // Waits (up to ten seconds of real time, so that a broken test fails instead of hanging) until
  // the adapter's session has handed `count` packets to the stack, then takes and returns them;
  // fewer when the time ran out.
  std::vector<std::vector<uint8_t>> takeDelivered(std::string_view name, size_t count);

 protected:
  Result<uint64_t> create(std::string_view name, std::string_view tunnelType,
                          const std::optional<Guid>& guid);
  void close(uint64_t handle);
  // Runs `change` on the adapter; ERROR_INVALID_HANDLE for an unknown handle.
  Error update(uint64_t handle, const std::function<void(SimDriverAdapter&)>& change);
  Result<SimDriverAdapter> find(uint64_t handle) const;
  uint64_t handleOf(std::string_view name) const;  // 0: no such adapter
  // A session's side of the packet rings (see WintunSession).
  Result<size_t> receiveFromStack(uint64_t handle, std::span<uint8_t> buffer, std::stop_token stop);
  Error sendToStack(uint64_t handle, std::span<const uint8_t> packet);
  // The next packet without waiting: its size, 0 when none is waiting.
  Result<size_t> takeFromStack(uint64_t handle, std::span<uint8_t> buffer);
  Result<uint32_t> version();
  void setLoggerLocked(DriverLogger logger);
  void log(DriverLogLevel level, const std::string& message);
  // The injected fault of the driver function `function`, if any.
  Error fault(const std::string& function);

 private:
  SimNetwork& network_;
  SimFaults& faults_;
  const std::string prefix_;  // the library's function prefix: "Wintun" or "WireGuard"
  // Packets in flight between an adapter's session and the system's stack.
  struct PacketRings {
    std::deque<std::vector<uint8_t>> fromStack;
    std::deque<std::vector<uint8_t>> toStack;
  };
  static constexpr size_t kRingPackets = 4096;

  // The next packet that fits `buffer` (longer ones are dropped); 0 when none. With mutex_ held.
  Result<size_t> takeLocked(uint64_t handle, std::span<uint8_t> buffer);

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable_any changed_;  // an adapter was pulled or a packet moved
  std::map<uint64_t, SimDriverAdapter> adapters_;
  std::map<uint64_t, PacketRings> rings_;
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
