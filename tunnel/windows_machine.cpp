#include "tunnel/windows_machine.h"

namespace hl {

WindowsMachine::WindowsMachine(SignalSource& signals, Log& log)
    : ipHelper_(log),
      ipConfig_(log),
      wfp_(log),
      udp_(log),
      ports_{.clock = clock_,
             .dpapi = dpapi_,
             .names = names_,
             .service = service_,
             .registry = registry_,
             .os = os_,
             .token = token_,
             .signals = signals,
             .processes = processes_,
             .security = security_,
             .ipHelper = ipHelper_,
             .ipConfig = ipConfig_,
             .wfp = wfp_,
             .guids = guids_,
             .process = process_,
             .wintun = wintun_,
             .udp = udp_,
             .pipes = pipes_,
             .wireguard = wireguard_,
             .services = services_,
             .systemInfo = systemInfo_,
             .fileVersions = fileVersions_} {}

}  // namespace hl
