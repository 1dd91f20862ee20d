// A wintun.dll that lacks WintunSetLogger; any call it receives is recorded.
#include "tests/cli/adapterprep/double_support.h"

extern "C" wintun::AdapterHandle WintunCreateAdapter(const wintun::Char* name,
                                                     const wintun::Char* tunnelType,
                                                     const wintun::Guid* requestedGuid) {
  wintun_double::recordCreate(name, tunnelType, requestedGuid);
  return nullptr;
}

extern "C" void WintunCloseAdapter(wintun::AdapterHandle /*adapter*/) {
  wintun_double::record("WintunCloseAdapter");
}
