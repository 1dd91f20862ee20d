/*
 * Keeps an editable copy of the host's environment and starts real host processes, with a fault
 * check ahead of the system folder query and of each start. Changes to the copy never reach the
 * host's own environment, and a start uses only the environment its caller passes in. The system
 * folder is made on the first successful query and reused until destruction.
 */
#include "platform/sim/sim_processes.h"

#include <filesystem>


extern char** environ;

namespace hl {

SimProcesses::SimProcesses(SimFaults& faults) : faults_(faults) {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const size_t equals = text.find('=');
    // The split is at the first equals sign, so "A=b=c" gives A the value "b=c"; an entry without
    // one is skipped.
    if (equals != std::string::npos) environment_[text.substr(0, equals)] = text.substr(equals + 1);
  }
}

SimProcesses::~SimProcesses() {
  std::error_code ignored;
  // A folder not marked as owned is left in place. The error code overload keeps a failed removal
  // from throwing out of the destructor.
  if (systemFolder_ && systemFolder_->owned) std::filesystem::remove_all(systemFolder_->path, ignored);
}

void SimProcesses::setEnvironmentVariable(const std::string& name,
                                          std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  if (value) {
    environment_[name] = *value;
  } else {
    environment_.erase(name);
  }
}

std::optional<std::string> SimProcesses::environmentVariable(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = environment_.find(name);
  if (it == environment_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> SimProcesses::environment() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, value] : environment_) out.push_back(name + "=" + value);
  return out;
}

Result<std::string> SimProcesses::systemDirectory() {
  if (auto code = faults_.onCall("GetSystemDirectory")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  if (!systemFolder_) {
    Result<CommandFolder> folder = provideCommandFolder();
    // A failure is not remembered, so the next call tries again. The lock is held throughout, so
    // concurrent first calls cannot create two folders.
    if (!folder) return folder.error();
    systemFolder_ = std::move(*folder);
  }
  return systemFolder_->path;
}

Result<std::unique_ptr<ChildProcess>> SimProcesses::start(const std::string& application,
                                                          const std::string& commandLine,
                                                          const std::vector<std::string>& environment) {
  if (auto code = faults_.onCall("CreateProcess")) return Error::system(*code);
  return startHostProcess(application, commandLine, environment);
}

}  // namespace hl
