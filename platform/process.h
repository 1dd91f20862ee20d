// Starting hook commands: the environment, the system folder and child processes whose standard
// output and error share one pipe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hl {

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Reads the pipe shared by the child's standard output and error: blocks until some bytes
  // arrive; 0 at the end of the pipe, or once closeOutput() was called and nothing is pending.
  virtual Result<size_t> readOutput(std::span<uint8_t> buffer) = 0;
  // Blocks until the child ends; its exit code.
  virtual Result<uint32_t> wait() = 0;
  // Closes the pipe's read end: what the pipe holds now can still be read, then reads give 0.
  // Safe to call while another thread reads.
  virtual void closeOutput() = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  virtual std::optional<std::string> environmentVariable(std::string_view name) = 0;
  // The process's environment, "NAME=value" entries.
  virtual std::vector<std::string> environment() = 0;
  // GetSystemDirectory.
  virtual Result<std::string> systemDirectory() = 0;
  // CreateProcess of `application` with `commandLine` (the child parses it) and `environment`,
  // the null device as standard input, one new pipe as standard output and error, and a hidden
  // window. The caller keeps no handle to the pipe's write end.
  virtual Result<std::unique_ptr<ChildProcess>> start(const std::string& application,
                                                      const std::string& commandLine,
                                                      const std::vector<std::string>& environment) = 0;
};

// Starts a real child process of this host: `application` with its whole `commandLine` (a Windows
// program parses it itself; elsewhere it arrives as the one argument), exactly `environment`
// ("NAME=value" entries), the null device as standard input and one new pipe as standard output
// and error, no window, and no other handle of this process.
Result<std::unique_ptr<ChildProcess>> startHostProcess(const std::string& application,
                                                       const std::string& commandLine,
                                                       const std::vector<std::string>& environment);

// A folder whose cmd.exe runs "cmd /c <command>" with this host's own command interpreter: the
// system folder on Windows; elsewhere a new temporary folder with a stand-in, `owned` by the
// caller, who removes it.
struct CommandFolder {
  std::string path;
  bool owned;
};
Result<CommandFolder> provideCommandFolder();

}  // namespace hl
