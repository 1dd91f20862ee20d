#include "platform/sim/sim_processes.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/posix_process.h"

extern char** environ;

namespace hl {
namespace {

// Windows hands a program its whole command line; the stand-in takes "cmd /c <command>".
constexpr const char* kCmdStandIn =
    "#!/bin/sh\n"
    "line=$1\n"
    "case \"$line\" in\n"
    "  \"cmd /c \"*) exec /bin/sh -c \"${line#cmd /c }\" ;;\n"
    "  *) echo \"cmd.exe stand-in: unsupported command line: $line\" >&2; exit 1 ;;\n"
    "esac\n";

}  // namespace

SimProcesses::SimProcesses(SimFaults& faults) : faults_(faults) {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const size_t equals = text.find('=');
    if (equals != std::string::npos) environment_[text.substr(0, equals)] = text.substr(equals + 1);
  }
}

SimProcesses::~SimProcesses() {
  std::error_code ignored;
  if (!systemFolder_.empty()) std::filesystem::remove_all(systemFolder_, ignored);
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
  if (!systemFolder_.empty()) return systemFolder_;
  char pattern[] = "/tmp/sim-system32-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return Error::system(win::kAccessDenied);
  const std::string cmd = std::string(pattern) + "/cmd.exe";
  std::ofstream(cmd) << kCmdStandIn;
  std::filesystem::permissions(cmd, std::filesystem::perms::owner_all);
  systemFolder_ = pattern;
  return systemFolder_;
}

Result<std::unique_ptr<ChildProcess>> SimProcesses::start(const std::string& application,
                                                          const std::string& commandLine,
                                                          const std::vector<std::string>& environment) {
  if (auto code = faults_.onCall("CreateProcess")) return Error::system(*code);
  // The child gets its whole command line as its one argument, as a Windows program gets it.
  return startPosixProcess(application, {commandLine}, environment);
}

}  // namespace hl
