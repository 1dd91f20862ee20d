// Hook commands (PreUp, PostUp, PreDown, PostDown), run through the command interpreter when an
// administrator allows it, with their output in the log.
#pragma once

#include <string>

#include "base/error.h"
#include "base/log.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tunnelconf/variant.h"

namespace hl {

// The longest output line logged whole; longer ones are logged cut at this length.
inline constexpr size_t kMaxHookOutputLine = 64 * 1024;

class ScriptRunner {
 public:
  ScriptRunner(Variant variant, Registry& registry, ProcessLauncher& processes, Log& log);

  // Runs `command` ("cmd /c <command>") with the tunnel name in the environment; no error for an
  // empty command or a disabled gate; ERROR_GENERIC_COMMAND_FAILED for a non-zero exit code.
  Error runScriptCommand(const std::string& command, const std::string& tunnelName);

 private:
  bool executionAllowed();
  Result<std::string> interpreter();
  // Logs the child's output line by line until the pipe ends.
  void logOutput(ChildProcess& child);

  const Variant variant_;
  Registry& registry_;
  ProcessLauncher& processes_;
  Log& log_;
};

}  // namespace hl
