// The shipped module's host on Windows: the real machine. This build has no backend yet for the
// Windows Packet Filter kit: its calls fail, naming the facility in the addon's log, so each
// controller pass ends in "reinit_filters failed: ..." and nothing is filtered.
#include "app/wardhook/module_global.h"
#include "app/wardhook/module_host.h"
#include "base/clock.h"
#include "base/log.h"
#include "platform/windows/unavailable_ndisapi.h"
#include "platform/windows/windows_ip_helper.h"
#include "platform/windows/windows_owner_tables.h"

namespace hl::wardhook {
namespace {

struct windows_machine {
  // What the backends report goes to the addon's own log, as plain lines.
  Log log{[](const LogLine& line) { module_log().line(line.message); }};
  IphlpapiLibrary iphlpapi = IphlpapiLibrary::system();
  WindowsIpHelper ip_helper{iphlpapi.calls()};
  UnavailableNdisApi ndis{log};
  RealClock clock;
  WindowsOwnerTables owner_tables{iphlpapi.calls()};
};

}  // namespace

module_host& host() {
  static module_global<windows_machine> global;
  windows_machine& machine = global.get();
  static module_host instance{{machine.ip_helper, machine.ndis, machine.clock},
                              machine.owner_tables};
  return instance;
}

void define_host_exports(napi_env, napi_value) {}

}  // namespace hl::wardhook
