// The older way of setting an adapter's DNS, for systems without SetInterfaceDnsSettings: the
// servers through the network shell (netsh.exe from the system folder, one run per server), the
// domain in the adapter's TCP/IP registry settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "platform/process.h"
#include "platform/windows/iphlpapi_calls.h"

namespace hl {

// The netsh arguments (after the program's name) that make `servers` the interface's static DNS
// servers of `family`, in order; with no servers, the static list is emptied.
std::vector<std::vector<std::string>> netshDnsCommands(uint32_t interfaceIndex, uint16_t family,
                                                       const std::vector<IpAddress>& servers);

Error setDnsServersWithNetsh(const IphlpapiCalls& calls, ProcessLauncher& processes,
                             uint64_t luid, uint16_t family,
                             const std::vector<IpAddress>& servers);

// HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{adapter GUID}, "Domain".
Error setAdapterDomain(const IphlpapiCalls& calls, uint64_t luid, const std::string& domain);

}  // namespace hl
