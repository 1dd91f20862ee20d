// The simulated Windows machine a tunnel program runs on: one owner for every simulated facility,
// set up as the default machine or from a scenario file.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "platform/os_version.h"
#include "platform/sim/ip_helper_call_record.h"
#include "platform/sim/sim_current_process.h"
#include "platform/sim/sim_dpapi.h"
#include "platform/sim/sim_drivers.h"
#include "platform/sim/sim_faults.h"
#include "platform/sim/sim_guid.h"
#include "platform/sim/sim_network.h"
#include "platform/sim/sim_pipes.h"
#include "platform/sim/sim_processes.h"
#include "platform/sim/sim_registry.h"
#include "platform/sim/sim_resolver.h"
#include "platform/sim/sim_security.h"
#include "platform/sim/sim_service_context.h"
#include "platform/sim/sim_services.h"
#include "platform/sim/sim_system_files.h"
#include "platform/sim/sim_token.h"
#include "platform/sim/sim_udp.h"
#include "platform/sim/sim_wfp.h"
#include "platform/sim/wfp_call_record.h"

namespace hl {

class SimOsVersion final : public OsVersion {
 public:
  OsVersionInfo info;
  OsVersionInfo rtlGetVersion() override { return info; }
};

class SimMachine {
 public:
  // The default machine: one Ethernet adapter with IPv4 and IPv6 default routes, MTU 1500.
  SimMachine();
  ~SimMachine();
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  // The default machine changed by the scenario's lines (see applyScenarioLine).
  static Result<std::unique_ptr<SimMachine>> fromScenarioFile(const std::string& path);

  // One scenario line; blank lines and lines starting with "#" are ignored:
  //   fail <operation> <code> [nth]          the nth call (default 1) fails with the code
  //   library <wintun|wireguard> missing
  //   function <name> missing               e.g. WireGuardSetAdapterLogging
  //   driver-version <wintun|wireguard> <major.minor|none>
  //   token <no-size|truncated>
  //   os <major> <minor> <build> <workstation|server|controller>
  //   registry <name> <dword|qword|string> <value> <path...>   a value under HKEY_LOCAL_MACHINE
  //   resolve <host> <address>...
  //   resolve-error <host> <code>
  //   uptime <seconds>
  //   internet <on|off>
  //   file-owner <path> <sid|unreadable>
  //   service <name> <boot|system|auto|demand|disabled> <display name...>
  //   module <full NT path> [<file version a.b.c.d>]   a loaded kernel module, e.g.
  //                                         \SystemRoot\System32\drivers\netkvm.sys 100.80.0.0
  //   state-file <path>                      the machine's state is mirrored into the file
  //   record <iphlpapi|fwpuclnt> <path>      the library's calls are appended to the file, as
  //                                         its double for Windows writes them
  //   uplink <index> [ipv4-only]             the Ethernet adapter at that interface index,
  //                                         without its IPv6 default route with ipv4-only
  //   executable <path>                      the running program's path
  //   requests <path>                        changes the test appends to the file while the
  //                                         program runs, one a line, each made once:
  //                                         remove-default-route <ipv4|ipv6> and link-mtu <mtu>
  //                                         of the Ethernet adapter, advance <milliseconds>
  Error applyScenarioLine(std::string_view line);

  // The ports a program reaches, recorded where the scenario asked for a record.
  IpHelper& ipHelperPort();
  IpConfig& ipConfigPort();
  Wfp& wfpPort();

  // The whole state as canonical text.
  std::string text() const;
  // Writes the state file now, if the scenario named one.
  void writeStateFile();

  SimFaults& faults() { return network.faults(); }

  SimClock clock;
  SimNetwork network;
  sim::SimDpapi dpapi;
  sim::SimResolver names;
  sim::SimServiceContext service;
  SimRegistry registry{faults()};
  SimOsVersion os;
  SimToken token{faults()};
  SimWintun wintun{network, faults()};
  SimWireGuardNt wireguard{network, faults()};
  SimPipes pipes{faults()};
  SimProcesses processes{faults()};
  SimSecurity security{faults()};
  sim::SimWfp wfp{faults()};
  sim::SimGuids guids{faults()};
  sim::SimCurrentProcess process{R"(C:\Program Files\HushLink\tunnel.exe)", faults()};
  SimUdp udp{faults()};
  SimServices services{faults()};
  SimSystemFiles systemFiles{faults()};

 private:
  void mirrorState(std::stop_token stop);
  Error replaceEthernet(uint32_t index, bool ipv6DefaultRoute);
  std::optional<uint64_t> ethernetLuid();
  void followRequests(std::stop_token stop, const std::string& path);
  void applyRequest(const std::string& line);

  std::mutex stateFileMutex_;  // guards the two fields below
  std::string stateFile_;
  std::string written_;
  std::jthread mirror_;  // writes text() to the state file while it changes
  std::unique_ptr<sim::IpHelperCallRecord> ipHelperRecord_;
  std::unique_ptr<sim::WfpCallRecord> wfpRecord_;
  std::jthread requests_;  // follows the scenario's requests file
};

}  // namespace hl
