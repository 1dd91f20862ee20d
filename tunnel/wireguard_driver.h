// corelink's view of wireguard.dll: loaded on first use (its logger set right after loading),
// each function bound on first use, adapters closed when released.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/log.h"
#include "platform/library.h"
#include "platform/wireguardnt.h"

namespace hl {

class WireGuardDriver;

// An open WireGuardNT adapter; closing it removes it.
class WireGuardAdapter {
 public:
  WireGuardAdapter(WireGuardDriver& driver, WireGuardAdapterHandle handle)
      : driver_(driver), handle_(handle) {}
  ~WireGuardAdapter();
  WireGuardAdapter(const WireGuardAdapter&) = delete;
  WireGuardAdapter& operator=(const WireGuardAdapter&) = delete;

  Result<uint64_t> luid();
  Error setLogging(bool on);
  Error setConfiguration(std::span<const uint8_t> configuration);
  Error setState(WireGuardAdapterState state);
  Result<WireGuardAdapterState> state();

 private:
  WireGuardDriver& driver_;
  const WireGuardAdapterHandle handle_;
};

class WireGuardDriver {
 public:
  WireGuardDriver(WireGuardNt& port, Log& log);

  Result<std::unique_ptr<WireGuardAdapter>> createAdapter(std::string_view name,
                                                          std::string_view tunnelType,
                                                          const Guid& guid);
  Result<uint32_t> runningDriverVersion();

 private:
  friend class WireGuardAdapter;
  WireGuardNt& port_;
  LazyLibrary library_;
};

}  // namespace hl
