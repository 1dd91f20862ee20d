/*
 * Starts hook commands through the shell and reads the process environment with the C library.
 * start() checks the command line's prefix, cuts it off and passes the rest on.
 */
#include "platform/linux/linux_processes.h"

#include <cstdlib>

#include "platform/linux/posix_process.h"

extern char** environ;

namespace hl {
namespace {

constexpr std::string_view kInterpreterPrefix = "cmd /c ";

}  // namespace

std::optional<std::string> LinuxProcesses::environmentVariable(std::string_view name) {
  // COMSPEC names a Windows interpreter; here the interpreter is always the shell.
  if (name == "COMSPEC") return std::nullopt;
  // getenv needs a NUL-terminated name, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> LinuxProcesses::environment() {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) out.emplace_back(*entry);
  return out;
}

Result<std::unique_ptr<ChildProcess>> LinuxProcesses::start(
    const std::string&, const std::string& commandLine, const std::vector<std::string>& environment) {
  if (!commandLine.starts_with(kInterpreterPrefix)) return Error::system(win::kInvalidParameter);
  // "cmd /c echo hi" becomes the one argument "echo hi", so the shell does the splitting and
  // quoting.
  return startPosixProcess("/bin/sh", {"-c", commandLine.substr(kInterpreterPrefix.size())},
                           environment);
}

}  // namespace hl
