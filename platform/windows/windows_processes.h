// Hook commands on Windows: the process's own environment, the system folder, and child processes
// started through CreateProcessW (startHostProcess).
#pragma once

#include "platform/process.h"

namespace hl {

class WindowsProcesses final : public ProcessLauncher {
 public:
  // GetEnvironmentVariableW; nothing when the variable is not set.
  std::optional<std::string> environmentVariable(std::string_view name) override;
  // GetEnvironmentStringsW, every entry as it stands, the drive entries ("=C:=C:\...") included.
  std::vector<std::string> environment() override;
  // GetSystemDirectoryW.
  Result<std::string> systemDirectory() override;
  Result<std::unique_ptr<ChildProcess>> start(const std::string& application,
                                              const std::string& commandLine,
                                              const std::vector<std::string>& environment) override;
};

}  // namespace hl
