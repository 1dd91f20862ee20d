// The real Linux host behind every port a tunnel program reaches: a TUN device in Wintun's place,
// rtnetlink for IP Helper, UDP sockets, a Unix socket for the control pipe, capabilities as the
// token's privileges, /bin/sh for hooks, and this engine in place of the WireGuardNT driver.
// Linux has no permit-only filtering engine without blocking rules of its own, so the firewall's
// session and filters are kept in memory only.
#pragma once

#include "base/clock.h"
#include "base/log.h"
#include "engine/runtime/engine_wireguardnt.h"
#include "platform/linux/linux_current_process.h"
#include "platform/linux/linux_dpapi.h"
#include "platform/linux/linux_file_version.h"
#include "platform/linux/linux_guid.h"
#include "platform/linux/linux_name_resolver.h"
#include "platform/linux/linux_os_version.h"
#include "platform/linux/linux_processes.h"
#include "platform/linux/linux_registry.h"
#include "platform/linux/linux_security.h"
#include "platform/linux/linux_service_context.h"
#include "platform/linux/linux_services.h"
#include "platform/linux/linux_system_information.h"
#include "platform/linux/linux_token.h"
#include "platform/linux/linux_tun.h"
#include "platform/linux/linux_udp.h"
#include "platform/linux/netlink_ip_stack.h"
#include "platform/linux/unix_socket_pipes.h"
#include "platform/sim/sim_faults.h"
#include "platform/sim/sim_wfp.h"
#include "tunnel/ports.h"

namespace hl {

class LinuxMachine {
 public:
  LinuxMachine(SignalSource& signals, Log& log);
  LinuxMachine(const LinuxMachine&) = delete;
  LinuxMachine& operator=(const LinuxMachine&) = delete;

  TunnelPorts& ports() { return ports_; }

 private:
  RealClock clock_;
  LinuxDpapi dpapi_;
  LinuxNameResolver names_;
  LinuxServiceContext service_;
  LinuxRegistry registry_;
  LinuxOsVersion os_;
  LinuxToken token_;
  LinuxProcesses processes_;
  LinuxSecurity security_;
  NetlinkIpStack ip_;
  SimFaults noFaults_;
  sim::SimWfp wfp_{noFaults_};
  LinuxGuids guids_;
  LinuxCurrentProcess process_;
  LinuxTun tun_;
  LinuxUdp udp_;
  UnixSocketPipes pipes_;
  engine::EngineWireGuardNt wireguard_;
  LinuxServices services_;
  LinuxSystemInformation systemInfo_;
  LinuxFileVersionInfo fileVersions_;
  TunnelPorts ports_;
};

}  // namespace hl
