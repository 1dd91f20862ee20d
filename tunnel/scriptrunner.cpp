/*
 * Runs one hook command at a time: runScriptCommand checks the registry gate, finds the
 * interpreter, starts the child and waits for it. Meanwhile a second thread passes the child's
 * output to the log through logOutput. That thread is joined before the result is examined, so it
 * never outlives the child it reads from.
 */
#include "tunnel/scriptrunner.h"

#include <thread>

#include "base/format.h"
#include "base/task.h"

namespace hl {

ScriptRunner::ScriptRunner(Variant variant, Registry& registry, ProcessLauncher& processes,
                           Log& log)
    : variant_(variant), registry_(registry), processes_(processes), log_(log) {}

bool ScriptRunner::executionAllowed() {
  const char* key = variant_ == Variant::kHushlink ? R"(Software\AmneziaWG)" : R"(Software\WireGuard)";
  // The gate opens only for a non-zero number; a missing value, a failed read or a string keeps it
  // closed.
  auto value = registry_.getLocalMachineValue(key, "DangerousScriptExecution");
  return value && value->isNumber() && value->number != 0;
}

Result<std::string> ScriptRunner::interpreter() {
  if (auto comspec = processes_.environmentVariable("COMSPEC"); comspec && !comspec->empty()) {
    return *comspec;
  }
  auto system = processes_.systemDirectory();
  if (!system) return system.error();
  // "C:\Windows\system32" gets a "/" before "cmd.exe", while a folder already ending in a
  // separator gets none.
  return *system + (system->ends_with('/') || system->ends_with('\\') ? "" : "/") + "cmd.exe";
}

Error ScriptRunner::runScriptCommand(const std::string& command, const std::string& tunnelName) {
  if (command.empty()) return {};
  if (!executionAllowed()) {
    log_.line("Skipping execution of script, because dangerous script execution is safely "
              "disabled: " + quoteBackquote(command));
    return {};
  }
  log_.line("Executing: " + quoteBackquote(command));
  auto application = interpreter();
  if (!application) return application.error();
  std::vector<std::string> environment = processes_.environment();
  const char* variable =
      variant_ == Variant::kHushlink ? "AMNEZIAWG_TUNNEL_NAME" : "WIREGUARD_TUNNEL_NAME";
  environment.push_back(std::string(variable) + "=" + tunnelName);

  auto child = processes_.start(*application, "cmd /c " + command, environment);
  if (!child) return child.error();
  // Output is drained while the command runs: a child that fills its pipe would block, and wait()
  // would then never return.
  std::jthread reader = startTask("hook output", [this, &child](std::stop_token) {
    logOutput(**child);
  });
  // The result is kept rather than returned at once, so that a failed wait also closes the output
  // and joins the reader.
  auto exitCode = (*child)->wait();
  (*child)->closeOutput();
  reader.join();  // the lines read so far reach the log before the result
  if (!exitCode) return exitCode.error();
  if (*exitCode != 0) {
    log_.line("Command error exit status: " + std::to_string(*exitCode));
    return Error::system(win::kGenericCommandFailed);
  }
  return {};
}

void ScriptRunner::logOutput(ChildProcess& child) {
  // Both `line` and `cut` outlive a single read, so a line split across two buffers is logged as
  // one.
  std::string line;
  bool cut = false;  // the current line was logged at the limit; skip to its end
  const auto emit = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    log_.line("cmd> " + line);
    line.clear();
  };
  uint8_t buffer[8192];
  while (true) {
    auto got = child.readOutput(buffer);
    if (!got || *got == 0) break;
    for (size_t i = 0; i < *got; ++i) {
      const char c = static_cast<char>(buffer[i]);
      if (c == '\n') {
        if (!cut) emit();
        cut = false;
        line.clear();
      } else if (!cut) {
        line += c;
        // A line of exactly 65536 bytes is logged here, and `cut` keeps its line feed from logging
        // a second, empty line.
        if (line.size() == kMaxHookOutputLine) {
          emit();
          cut = true;
        }
      }
    }
  }
  // The output may end without a line feed; its last piece is logged unless it was already cut.
  if (!line.empty() && !cut) emit();
}

}  // namespace hl
