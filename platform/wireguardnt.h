// WireGuardNT (wireguard.dll): the kernel driver's adapters, configuration and logging.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "platform/guid.h"
#include "platform/library.h"
#include "platform/wintun.h"

namespace hl {

using WireGuardAdapterHandle = uint64_t;  // opaque; 0 is never a valid handle

enum class WireGuardAdapterState : uint32_t { kDown = 0, kUp = 1 };

// Every call reports failure with the system's error (GetLastError). The adapter calls block
// briefly; none takes ownership of its arguments.
class WireGuardNt : public virtual LoadableLibrary {
 public:
  virtual void setLogger(DriverLogger logger) = 0;
  virtual Result<WireGuardAdapterHandle> createAdapter(std::string_view name,
                                                       std::string_view tunnelType,
                                                       const Guid& guid) = 0;
  virtual Result<uint64_t> getAdapterLuid(WireGuardAdapterHandle adapter) = 0;
  virtual Result<uint32_t> getRunningDriverVersion() = 0;
  virtual Error setAdapterLogging(WireGuardAdapterHandle adapter, bool on) = 0;
  virtual Error setConfiguration(WireGuardAdapterHandle adapter,
                                 std::span<const uint8_t> configuration) = 0;
  virtual Error setAdapterState(WireGuardAdapterHandle adapter, WireGuardAdapterState state) = 0;
  virtual Result<WireGuardAdapterState> getAdapterState(WireGuardAdapterHandle adapter) = 0;
  // Releases and removes the adapter.
  virtual void closeAdapter(WireGuardAdapterHandle adapter) = 0;
};

}  // namespace hl
