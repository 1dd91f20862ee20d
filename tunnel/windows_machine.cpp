#include "tunnel/windows_machine.h"

#include "base/clock.h"
#include "platform/windows/windows_current_process.h"
#include "platform/windows/windows_dpapi.h"
#include "platform/windows/windows_file_version.h"
#include "platform/windows/windows_guids.h"
#include "platform/windows/windows_ip_config.h"
#include "platform/windows/windows_ip_helper.h"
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
#include "platform/windows/windows_udp.h"
#include "platform/windows/windows_wfp.h"
#include "platform/windows/windows_wintun.h"
#include "platform/windows/windows_wireguardnt.h"

namespace hl {

struct WindowsMachine::Backends {
  RealClock clock;
  WindowsDpapi dpapi;
  WindowsNameResolver names;
  WindowsServiceContext service;
  WindowsRegistry registry;
  WindowsOsVersion os;
  WindowsToken token;
  WindowsProcesses processes;
  WindowsSecurity security;
  IphlpapiLibrary iphlpapi = IphlpapiLibrary::system();
  WindowsIpHelper ipHelper{iphlpapi.calls()};
  WindowsIpConfig ipConfig{iphlpapi.calls(), processes};
  WindowsWfp wfp;
  WindowsGuids guids;
  WindowsCurrentProcess process;
  WindowsWintun wintun;
  WindowsUdp udp;
  WindowsPipes pipes;
  WindowsWireGuardNt wireguard;
  WindowsServices services;
  WindowsSystemInformation systemInfo;
  WindowsFileVersionInfo fileVersions;
};

WindowsMachine::WindowsMachine(SignalSource& signals)
    : backends_(std::make_unique<Backends>()),
      ports_{.clock = backends_->clock,
             .dpapi = backends_->dpapi,
             .names = backends_->names,
             .service = backends_->service,
             .registry = backends_->registry,
             .os = backends_->os,
             .token = backends_->token,
             .signals = signals,
             .processes = backends_->processes,
             .security = backends_->security,
             .ipHelper = backends_->ipHelper,
             .ipConfig = backends_->ipConfig,
             .wfp = backends_->wfp,
             .guids = backends_->guids,
             .process = backends_->process,
             .wintun = backends_->wintun,
             .udp = backends_->udp,
             .pipes = backends_->pipes,
             .wireguard = backends_->wireguard,
             .services = backends_->services,
             .systemInfo = backends_->systemInfo,
             .fileVersions = backends_->fileVersions} {}

WindowsMachine::~WindowsMachine() = default;

}  // namespace hl
