// The WireGuardNT driver through wireguard.dll: adapters, their configuration and state, and the
// library's logger.
#pragma once

#include <vector>

#include "platform/windows/driver_library.h"
#include "platform/wireguardnt.h"

namespace hl {

class WindowsWireGuardNt final : public WireGuardNt {
 public:
  WindowsWireGuardNt() : library_("wireguard.dll") {}
  // Adapters must be closed; the logger is taken back before the library unloads.
  ~WindowsWireGuardNt() override;

  Error loadLibrary() override { return library_.load(); }
  Error getProcAddress(std::string_view function) override;
  void setLogger(DriverLogger logger) override;
  Result<WireGuardAdapterHandle> createAdapter(std::string_view name, std::string_view tunnelType,
                                               const Guid& guid) override;
  Result<uint64_t> getAdapterLuid(WireGuardAdapterHandle adapter) override;
  Result<uint32_t> getRunningDriverVersion() override;
  Error setAdapterLogging(WireGuardAdapterHandle adapter, bool on) override;
  Error setConfiguration(WireGuardAdapterHandle adapter,
                         std::span<const uint8_t> configuration) override;
  Error setAdapterState(WireGuardAdapterHandle adapter, WireGuardAdapterState state) override;
  Result<WireGuardAdapterState> getAdapterState(WireGuardAdapterHandle adapter) override;
  void closeAdapter(WireGuardAdapterHandle adapter) override;

  // WireGuardGetConfiguration: the configuration the driver holds, with each peer's byte counters
  // and last handshake, in the layout setConfiguration takes.
  Result<std::vector<uint8_t>> getConfiguration(WireGuardAdapterHandle adapter);

 private:
  DriverLibrary library_;
};

}  // namespace hl
