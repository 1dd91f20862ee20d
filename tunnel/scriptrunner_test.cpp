#include "tunnel/scriptrunner.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/sim/sim_faults.h"
#include "platform/sim/sim_processes.h"
#include "platform/sim/sim_registry.h"

namespace hl {
namespace {

constexpr const char* kHushlinkKey = R"(Software\AmneziaWG)";
constexpr const char* kCorelinkKey = R"(Software\WireGuard)";

struct Hooks {
  explicit Hooks(Variant variant = Variant::kHushlink) : runner(variant, registry, processes, log) {
    processes.setEnvironmentVariable("COMSPEC", std::nullopt);
  }

  void allow(const char* key = kHushlinkKey, RegistryValue value = {RegistryType::kDword, 1, {}}) {
    registry.setValue(key, "DangerousScriptExecution", value);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    return captured;
  }

  std::mutex mutex;
  std::vector<std::string> captured;
  Log log{[this](const LogLine& line) {
    std::lock_guard lock(mutex);
    captured.emplace_back(line.message);
  }};
  SimFaults faults;
  SimRegistry registry{faults};
  SimProcesses processes{faults};
  ScriptRunner runner;
};

TEST(ScriptRunner, GateClosedSkipsWithoutStartingAnything) {
  const std::optional<RegistryValue> gates[] = {
      std::nullopt,
      RegistryValue{RegistryType::kDword, 0, {}},
      RegistryValue{RegistryType::kString, 0, "1"},
  };
  for (const auto& gate : gates) {
    Hooks h;
    if (gate) h.allow(kHushlinkKey, *gate);
    h.allow(kCorelinkKey);  // the other program's gate does not count
    EXPECT_FALSE(h.runner.runScriptCommand("echo hi", "wg0"));
    EXPECT_EQ(h.lines(), std::vector<std::string>{"Skipping execution of script, because dangerous "
                                                  "script execution is safely disabled: `echo hi`"});
    EXPECT_EQ(h.faults.calls("CreateProcess"), 0);
  }
}

TEST(ScriptRunner, EmptyCommandDoesNothing) {
  Hooks h;
  EXPECT_FALSE(h.runner.runScriptCommand("", "wg0"));
  EXPECT_TRUE(h.lines().empty());
}

TEST(ScriptRunner, RunsWithOutputAndTunnelName) {
  for (Variant variant : {Variant::kHushlink, Variant::kCorelink}) {
    Hooks h(variant);
    h.allow(variant == Variant::kHushlink ? kHushlinkKey : kCorelinkKey,
            {RegistryType::kQword, 7, {}});
    const std::string command =
        variant == Variant::kHushlink ? "printf 'one\\r\\ntwo\\n' && echo \"$AMNEZIAWG_TUNNEL_NAME\" >&2"
                                      : "echo \"$WIREGUARD_TUNNEL_NAME\"";
    EXPECT_FALSE(h.runner.runScriptCommand(command, "office"));
    const auto lines = h.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Executing: `" + command + "`");
    const std::vector<std::string> output(lines.begin() + 1, lines.end());
    if (variant == Variant::kHushlink) {
      EXPECT_EQ(output, (std::vector<std::string>{"cmd> one", "cmd> two", "cmd> office"}));
    } else {
      EXPECT_EQ(output, std::vector<std::string>{"cmd> office"});
    }
  }
}

TEST(ScriptRunner, NonZeroExitFailsWithTheCommandError) {
  Hooks h;
  h.allow();
  Error error = h.runner.runScriptCommand("echo `echo nested`; exit 3", "wg0");
  EXPECT_TRUE(error.hasCode(win::kGenericCommandFailed));
  EXPECT_EQ(error.message(), "The command failed.");
  EXPECT_EQ(h.lines(), (std::vector<std::string>{"Executing: \"echo `echo nested`; exit 3\"",
                                                 "cmd> nested", "Command error exit status: 3"}));
}

TEST(ScriptRunner, ComspecNamesTheInterpreter) {
  Hooks h;
  h.allow();
  h.processes.setEnvironmentVariable("COMSPEC", "/nonexistent/cmd.exe");
  Error error = h.runner.runScriptCommand("echo hi", "wg0");
  ASSERT_TRUE(error);
  EXPECT_NE(error.message().find("/nonexistent/cmd.exe"), std::string::npos) << error.message();
  h.processes.setEnvironmentVariable("COMSPEC", "");
  EXPECT_FALSE(h.runner.runScriptCommand("true", "wg0"));
}

TEST(ScriptRunner, SystemFolderFailureIsReturned) {
  Hooks h;
  h.allow();
  h.faults.inject("GetSystemDirectory", 1, win::kAccessDenied);
  EXPECT_TRUE(h.runner.runScriptCommand("true", "wg0").hasCode(win::kAccessDenied));
}

TEST(ScriptRunner, OverLongLineIsCutAndTheReaderKeepsDraining) {
  Hooks h;
  h.allow();
  // 100 KiB without a line feed, then more output: the process must be able to finish.
  EXPECT_FALSE(h.runner.runScriptCommand(
      "head -c 102400 /dev/zero | tr '\\0' x; echo; echo after; head -c 200000 /dev/zero | tr '\\0' y; echo; echo end",
      "wg0"));
  const auto lines = h.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "cmd> " + std::string(kMaxHookOutputLine, 'x'));
  EXPECT_EQ(lines[2], "cmd> after");
  EXPECT_EQ(lines[3], "cmd> " + std::string(kMaxHookOutputLine, 'y'));
  EXPECT_EQ(lines[4], "cmd> end");
}

}  // namespace
}  // namespace hl
