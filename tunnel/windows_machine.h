// The real Windows host behind every port a tunnel program reaches. Each port is one member, so
// that a backend can take its place alone; a facility this build has no backend for yet is an
// unavailable one, whose calls fail with an error naming it.
#pragma once

#include "base/clock.h"
#include "base/log.h"
#include "platform/windows/unavailable_ip_config.h"
#include "platform/windows/unavailable_ip_helper.h"
#include "platform/windows/unavailable_udp.h"
#include "platform/windows/unavailable_wfp.h"
#include "platform/windows/windows_current_process.h"
#include "platform/windows/windows_dpapi.h"
#include "platform/windows/windows_file_version.h"
#include "platform/windows/windows_guids.h"
#include "platform/windows/windows_name_resolver.h"
#include "platform/windows/windows_os_version.h"
#include "platform/windows/windows_pipes.h"
#include "platform/windows/windows_processes.h"
#include "platform/windows/windows_registry.h"
#include "platform/windows/windows_security.h"
#include "platform/windows/windows_service_context.h"
#include "platform/windows/windows_services.h"
#include "platform/windows/windows_system_information.h"
#include "platform/windows/windows_token.h"
#include "platform/windows/windows_wintun.h"
#include "platform/windows/windows_wireguardnt.h"
#include "tunnel/ports.h"

namespace hl {

class WindowsMachine {
 public:
  WindowsMachine(SignalSource& signals, Log& log);
  WindowsMachine(const WindowsMachine&) = delete;
  WindowsMachine& operator=(const WindowsMachine&) = delete;

  TunnelPorts& ports() { return ports_; }

 private:
  RealClock clock_;
  WindowsDpapi dpapi_;
  WindowsNameResolver names_;
  WindowsServiceContext service_;
  WindowsRegistry registry_;
  WindowsOsVersion os_;
  WindowsToken token_;
  WindowsProcesses processes_;
  WindowsSecurity security_;
  UnavailableIpHelper ipHelper_;
  UnavailableIpConfig ipConfig_;
  UnavailableWfp wfp_;
  WindowsGuids guids_;
  WindowsCurrentProcess process_;
  WindowsWintun wintun_;
  UnavailableUdp udp_;
  WindowsPipes pipes_;
  WindowsWireGuardNt wireguard_;
  WindowsServices services_;
  WindowsSystemInformation systemInfo_;
  WindowsFileVersionInfo fileVersions_;
  TunnelPorts ports_;
};

}  // namespace hl
