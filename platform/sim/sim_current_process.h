// The running process as the simulated machine reports it.
#pragma once

#include <string>
#include <utility>

#include "platform/current_process.h"
#include "platform/sim/sim_faults.h"

namespace hl::sim {

class SimCurrentProcess final : public CurrentProcess {
 public:
  // Calls count as operation "GetModuleFileNameW" of `faults`.
  SimCurrentProcess(std::string executablePath, SimFaults& faults)
      : path_(std::move(executablePath)), faults_(faults) {}

  Result<std::string> executablePath() override;
  // Before the machine is in use: the program's path from now on.
  void setExecutablePath(std::string path) { path_ = std::move(path); }
  SimFaults& faults() { return faults_; }

 private:
  std::string path_;
  SimFaults& faults_;
};

}  // namespace hl::sim
