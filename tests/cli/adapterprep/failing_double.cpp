// A wintun.dll whose adapter creation fails after logging its own error.
#include "tests/cli/adapterprep/double_support.h"

extern "C" void WintunSetLogger(wintun::LoggerCallback callback) {
  wintun_double::setLogger(callback);
}

// Logs before returning null, so the program prints the driver's message ahead of its own failure
// line.
extern "C" wintun::AdapterHandle WintunCreateAdapter(const wintun::Char* name,
                                                     const wintun::Char* tunnelType,
                                                     const wintun::Guid* requestedGuid) {
  wintun_double::recordCreate(name, tunnelType, requestedGuid);
  wintun_double::log(wintun::LoggerLevel::kError, u"Failed to install the driver");
  return nullptr;
}

// The failing case expects no such line, so a program that closes the null handle does not pass.
extern "C" void WintunCloseAdapter(wintun::AdapterHandle /*adapter*/) {
  wintun_double::record("WintunCloseAdapter");
}
