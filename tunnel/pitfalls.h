// corelink: warnings about system conditions known to break tunnels. They run in the background,
// only read the system and write log lines, and never stop or change anything.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/file_version.h"
#include "platform/ipconfig.h"
#include "platform/iphelper.h"
#include "platform/services.h"
#include "platform/system_information.h"
#include "tunnelconf/config.h"

namespace hl {

struct PitfallPorts {
  ServiceManager& services;
  SystemInformation& systemInfo;
  FileVersionInfo& fileVersions;
  IpHelper& ipHelper;
  IpConfig& ipConfig;
  Log& log;
};

// The checks themselves; each stops silently at its first failing call.
void pitfallDnsCacheDisabled(const PitfallPorts& ports);
void pitfallVirtioNetworkDriver(const PitfallPorts& ports);
void pitfallWeakHostSend(uint16_t family, const std::vector<std::string>& endpointHosts,
                         uint64_t ourLuid, const PitfallPorts& ports);

// The full path of the first loaded module named netkvm.sys in a module list as the system query
// returns it. Every field is bounds-checked: a short or malformed list gives what can be read.
std::optional<std::string> findNetKvmPath(std::span<const uint8_t> moduleList);

// Owns the background checks: destroying it waits for those still running.
class PitfallChecks {
 public:
  explicit PitfallChecks(PitfallPorts ports) : ports_(ports) {}
  ~PitfallChecks();
  PitfallChecks(const PitfallChecks&) = delete;
  PitfallChecks& operator=(const PitfallChecks&) = delete;

  // The DNS client service check and then the VirtIO driver check, on one task; returns at once.
  void evaluateStaticPitfalls();
  // The forwarding / weak host send check of `family` for the peers' endpoints; returns at once.
  void evaluateDynamicPitfalls(uint16_t family, const TunnelConfig& conf, uint64_t ourLuid);

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  void start(std::string name, std::function<void()> check);

  const PitfallPorts ports_;
  std::mutex mutex_;  // guards tasks_
  std::vector<Task> tasks_;
};

}  // namespace hl
