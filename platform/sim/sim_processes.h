// Processes on the simulated machine are real: its system folder holds a cmd.exe that runs
// "cmd /c <command>" (see provideCommandFolder), and its environment starts as this process's.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/sim/sim_faults.h"

namespace hl {

class SimProcesses final : public ProcessLauncher {
 public:
  explicit SimProcesses(SimFaults& faults);
  // Removes the system folder if it made one.
  ~SimProcesses() override;

  void setEnvironmentVariable(const std::string& name, std::optional<std::string> value);

  std::optional<std::string> environmentVariable(std::string_view name) override;
  std::vector<std::string> environment() override;
  Result<std::string> systemDirectory() override;
  Result<std::unique_ptr<ChildProcess>> start(const std::string& application,
                                              const std::string& commandLine,
                                              const std::vector<std::string>& environment) override;

 private:
  SimFaults& faults_;
  std::mutex mutex_;  // guards the fields below
  std::map<std::string, std::string, std::less<>> environment_;
  std::optional<CommandFolder> systemFolder_;  // provided on first use
};

}  // namespace hl
