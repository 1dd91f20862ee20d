// The WireGuardNT driver until this build has its backend: the library never loads, and every
// call fails, naming it; no adapter can exist, so there is none to close and no logger to set.
#pragma once

#include "platform/wireguardnt.h"
#include "platform/windows/unavailable.h"

namespace hl {

class UnavailableWireGuard final : public WireGuardNt {
 public:
  explicit UnavailableWireGuard(Log& log)
      : facility_(log, "The WireGuardNT driver (wireguard.dll)") {}

  Error loadLibrary() override { return facility_.error(); }
  Error getProcAddress(std::string_view) override { return facility_.error(); }
  void setLogger(DriverLogger) override {}
  Result<WireGuardAdapterHandle> createAdapter(std::string_view, std::string_view,
                                               const Guid&) override {
    return facility_.error();
  }
  Result<uint64_t> getAdapterLuid(WireGuardAdapterHandle) override { return facility_.error(); }
  Result<uint32_t> getRunningDriverVersion() override { return facility_.error(); }
  Error setAdapterLogging(WireGuardAdapterHandle, bool) override { return facility_.error(); }
  Error setConfiguration(WireGuardAdapterHandle, std::span<const uint8_t>) override {
    return facility_.error();
  }
  Error setAdapterState(WireGuardAdapterHandle, WireGuardAdapterState) override {
    return facility_.error();
  }
  Result<WireGuardAdapterState> getAdapterState(WireGuardAdapterHandle) override {
    return facility_.error();
  }
  void closeAdapter(WireGuardAdapterHandle) override {}

 private:
  UnavailableFacility facility_;
};

}  // namespace hl
