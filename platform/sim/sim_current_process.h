// The running process as the simulated machine reports it.
#pragma once

#include <string>
#include <utility>

#include "platform/current_process.h"
#include "platform/sim/sim_faults.h"

namespace hl::sim {

class SimCurrentProcess final : public CurrentProcess {
 public:
  explicit SimCurrentProcess(std::string executablePath) : path_(std::move(executablePath)) {}

  Result<std::string> executablePath() override;
  SimFaults& faults() { return faults_; }

 private:
  const std::string path_;
  SimFaults faults_;
};

}  // namespace hl::sim
