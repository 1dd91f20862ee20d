// The shipped module's host on Windows: the real machine (IP Helper, the Windows Packet Filter kit
// through ndisapi.dll, the owner-module tables).
#include "app/wardhook/module_global.h"
#include "app/wardhook/module_host.h"
#include "base/clock.h"
#include "platform/windows/windows_ip_helper.h"
#include "platform/windows/windows_ndisapi.h"
#include "platform/windows/windows_owner_tables.h"

namespace hl::wardhook {
namespace {

struct windows_machine {
  IphlpapiLibrary iphlpapi = IphlpapiLibrary::system();
  WindowsIpHelper ip_helper{iphlpapi.calls()};
  WindowsNdisApi ndis;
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
