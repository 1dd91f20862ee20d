/*
 * Passes each driver operation on to the port, after library_.require has made the exported
 * function it needs available; when that fails, its Error is returned and the port is not called.
 * An Error that tests true means failure throughout. createAdapter hands out adapters that work
 * through this driver's port and library by reference, so the driver must outlive them.
 */
#include "tunnel/wireguard_driver.h"

namespace hl {

WireGuardDriver::WireGuardDriver(WireGuardNt& port, Log& log)
    : port_(port), library_(port, "wireguard.dll", [this, &log] {
        // Runs once the library is loaded. A library without this function is accepted and simply
        // stays without a logger. The logger keeps a reference to log, which must outlive its use.
        if (port_.getProcAddress("WireGuardSetLogger")) return;
        port_.setLogger([&log](DriverLogLevel, const std::string& message) { log.line(message); });
      }) {}

Result<std::unique_ptr<WireGuardAdapter>> WireGuardDriver::createAdapter(
    std::string_view name, std::string_view tunnelType, const Guid& guid) {
  if (Error error = library_.require("WireGuardCreateAdapter")) return error;
  // Closing needs its function too: bind it now so that an adapter can always be released.
  if (Error error = library_.require("WireGuardCloseAdapter")) return error;
  auto handle = port_.createAdapter(name, tunnelType, guid);
  if (!handle) return handle.error();
  return std::make_unique<WireGuardAdapter>(*this, *handle);
}

Result<uint32_t> WireGuardDriver::runningDriverVersion() {
  if (Error error = library_.require("WireGuardGetRunningDriverVersion")) return error;
  return port_.getRunningDriverVersion();
}

// Calls the port without a require because createAdapter has already bound the close function,
// before the adapter existed; a destructor could not report a failed bind.
WireGuardAdapter::~WireGuardAdapter() { driver_.port_.closeAdapter(handle_); }

Result<uint64_t> WireGuardAdapter::luid() {
  if (Error error = driver_.library_.require("WireGuardGetAdapterLUID")) return error;
  return driver_.port_.getAdapterLuid(handle_);
}

Error WireGuardAdapter::setLogging(bool on) {
  if (Error error = driver_.library_.require("WireGuardSetAdapterLogging")) return error;
  return driver_.port_.setAdapterLogging(handle_, on);
}

Error WireGuardAdapter::setConfiguration(std::span<const uint8_t> configuration) {
  if (Error error = driver_.library_.require("WireGuardSetConfiguration")) return error;
  return driver_.port_.setConfiguration(handle_, configuration);
}

Error WireGuardAdapter::setState(WireGuardAdapterState state) {
  if (Error error = driver_.library_.require("WireGuardSetAdapterState")) return error;
  return driver_.port_.setAdapterState(handle_, state);
}

Result<WireGuardAdapterState> WireGuardAdapter::state() {
  if (Error error = driver_.library_.require("WireGuardGetAdapterState")) return error;
  return driver_.port_.getAdapterState(handle_);
}

}  // namespace hl
