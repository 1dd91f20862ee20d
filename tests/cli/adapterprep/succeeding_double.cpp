// A wintun.dll whose adapter creation succeeds, logging at every level on the way, one line from a
// thread of its own as the real library may.
#include <thread>
#include <type_traits>

#include "tests/cli/adapterprep/double_support.h"

namespace wintun {
struct Adapter {
  int unused;
};
}  // namespace wintun

namespace {

using wintun::LoggerLevel;
using wintun_double::log;

wintun::Adapter createdAdapter;

}  // namespace

extern "C" void WintunSetLogger(wintun::LoggerCallback callback) {
  wintun_double::setLogger(callback);
}

extern "C" wintun::AdapterHandle WintunCreateAdapter(const wintun::Char* name,
                                                     const wintun::Char* tunnelType,
                                                     const wintun::Guid* requestedGuid) {
  wintun_double::recordCreate(name, tunnelType, requestedGuid);
  log(LoggerLevel::kInfo, u"Creating adapter caf\u00e9 \U0001D11E");
  log(LoggerLevel::kWarning, u"Driver not installed yet");
  std::thread([] { log(LoggerLevel::kError, u"Retrying after a transient error"); }).join();
  log(static_cast<LoggerLevel>(7), u"Message of an unknown level");
  return &createdAdapter;
}

extern "C" void WintunCloseAdapter(wintun::AdapterHandle adapter) {
  wintun_double::record(adapter == &createdAdapter ? "WintunCloseAdapter handle=created"
                                                   : "WintunCloseAdapter handle=other");
  log(LoggerLevel::kInfo, u"Removing adapter");
}

// The exports must keep the shapes that the program binds them as.
static_assert(std::is_same_v<decltype(&WintunSetLogger), wintun::SetLoggerFn>);
static_assert(std::is_same_v<decltype(&WintunCreateAdapter), wintun::CreateAdapterFn>);
static_assert(std::is_same_v<decltype(&WintunCloseAdapter), wintun::CloseAdapterFn>);
