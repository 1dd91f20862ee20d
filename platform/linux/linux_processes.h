// Hook commands on Linux. The tunnel hands the command interpreter "cmd /c <command>"; here the
// interpreter is /bin/sh, which runs <command> with "-c". The environment is the process's own.
#pragma once

#include "platform/process.h"

namespace hl {

class LinuxProcesses final : public ProcessLauncher {
 public:
  std::optional<std::string> environmentVariable(std::string_view name) override;
  std::vector<std::string> environment() override;
  // "/bin": where the interpreter the tunnel names ("cmd.exe") is looked for; start() maps it.
  Result<std::string> systemDirectory() override { return std::string("/bin"); }
  // Runs /bin/sh -c <command> for a command line "cmd /c <command>"; any other command line is
  // ERROR_INVALID_PARAMETER, since no other interpreter exists here.
  Result<std::unique_ptr<ChildProcess>> start(const std::string& application,
                                              const std::string& commandLine,
                                              const std::vector<std::string>& environment) override;
};

}  // namespace hl
