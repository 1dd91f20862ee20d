// The real Windows host behind every port a tunnel program reaches. Each port is one member, so
// that a backend can take its place alone; a facility this build has no backend for yet is an
// unavailable one, whose calls fail with an error naming it.
#pragma once

#include "base/clock.h"
#include "base/log.h"
#include "platform/windows/unavailable_current_process.h"
#include "platform/windows/unavailable_dpapi.h"
#include "platform/windows/unavailable_file_version.h"
#include "platform/windows/unavailable_guids.h"
#include "platform/windows/unavailable_ip_config.h"
#include "platform/windows/unavailable_ip_helper.h"
#include "platform/windows/unavailable_name_resolver.h"
#include "platform/windows/unavailable_os_version.h"
#include "platform/windows/unavailable_pipes.h"
#include "platform/windows/unavailable_processes.h"
#include "platform/windows/unavailable_registry.h"
#include "platform/windows/unavailable_security.h"
#include "platform/windows/unavailable_service_context.h"
#include "platform/windows/unavailable_services.h"
#include "platform/windows/unavailable_system_information.h"
#include "platform/windows/unavailable_token.h"
#include "platform/windows/unavailable_udp.h"
#include "platform/windows/unavailable_wfp.h"
#include "platform/windows/unavailable_wintun.h"
#include "platform/windows/unavailable_wireguard.h"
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
  UnavailableDpapi dpapi_;
  UnavailableNameResolver names_;
  UnavailableServiceContext service_;
  UnavailableRegistry registry_;
  UnavailableOsVersion os_;
  UnavailableToken token_;
  UnavailableProcesses processes_;
  UnavailableSecurity security_;
  UnavailableIpHelper ipHelper_;
  UnavailableIpConfig ipConfig_;
  UnavailableWfp wfp_;
  UnavailableGuids guids_;
  UnavailableCurrentProcess process_;
  UnavailableWintun wintun_;
  UnavailableUdp udp_;
  UnavailablePipes pipes_;
  UnavailableWireGuard wireguard_;
  UnavailableServices services_;
  UnavailableSystemInformation systemInfo_;
  UnavailableFileVersionInfo fileVersions_;
  TunnelPorts ports_;
};

}  // namespace hl
