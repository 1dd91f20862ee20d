/*
 * Exercises the hook runner against a simulated registry and process launcher, with each test
 * building its own Hooks and comparing the captured log lines. The tests go from the closed gate
 * through successful and failing commands to the choice of interpreter and over-long output.
 * Simulated faults serve both to count calls and to make one fail.
 */
#include "tunnel/scriptrunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "platform/sim/sim_faults.h"
#include "platform/sim/sim_processes.h"
#include "platform/sim/sim_registry.h"
#include "tunnel/hook_scripts.h"

namespace hl {
namespace {

using testing::HookScript;

constexpr const char* kHushlinkKey = R"(Software\AmneziaWG)";
constexpr const char* kCorelinkKey = R"(Software\WireGuard)";

// A runner with its surroundings. Member order matters: the lock and the captured lines precede
// the log that writes to them, the faults precede the simulators built on them, and the runner
// comes last because it is built from the others.
struct Hooks {
  explicit Hooks(Variant variant = Variant::kHushlink) : runner(variant, registry, processes, log) {
    // Without COMSPEC the interpreter comes from the system directory, whatever the environment of
    // the test process says.
    processes.setEnvironmentVariable("COMSPEC", std::nullopt);
  }

  // By default this opens hushlink's gate with the number 1; other arguments choose another key or
  // a value that should not open it.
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
    // Hook output is logged from the runner's reader thread, so captured lines need the lock.
    std::lock_guard lock(mutex);
    captured.emplace_back(line.message);
  }};
  SimFaults faults;
  SimRegistry registry{faults};
  SimProcesses processes{faults};
  ScriptRunner runner;
};

TEST(ScriptRunner, GateClosedSkipsWithoutStartingAnything) {
  // Three closed gates: no value at all, the number 0, and a string that reads "1" but is not a
  // number.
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
    // The log alone would not prove that nothing ran, so the launch calls are counted too.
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
    // A 64-bit 7 opens the gate as well: the number need not be 1 nor the type a DWORD.
    h.allow(variant == Variant::kHushlink ? kHushlinkKey : kCorelinkKey,
            {RegistryType::kQword, 7, {}});
    const std::string command = variant == Variant::kHushlink
                                    ? testing::twoLinesThenVariableOnError("AMNEZIAWG_TUNNEL_NAME")
                                    : testing::echoVariable("WIREGUARD_TUNNEL_NAME");
    EXPECT_FALSE(h.runner.runScriptCommand(command, "office"));
    const auto lines = h.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Executing: `" + command + "`");
    // The first line announces the command; what remains is the child's output, ending with the
    // tunnel name read from the variant's own variable.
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
  const HookScript script = testing::backquotedLineThenExitThree();
  Error error = h.runner.runScriptCommand(script.command, "wg0");
  EXPECT_TRUE(error.hasCode(win::kGenericCommandFailed));
  EXPECT_EQ(error.message(), "The command failed.");
  // The command holds a backquote, so the log quotes it with double quotes instead. The output
  // line comes before the exit status because the reader is joined first.
  EXPECT_EQ(h.lines(), (std::vector<std::string>{"Executing: \"" + script.command + "\"",
                                                 "cmd> " + script.outputLine,
                                                 "Command error exit status: 3"}));
}

TEST(ScriptRunner, ComspecNamesTheInterpreter) {
  Hooks h;
  h.allow();
  // An interpreter that does not exist makes the start fail, and the path in the message shows
  // that COMSPEC was used.
  h.processes.setEnvironmentVariable("COMSPEC", "/nonexistent/cmd.exe");
  Error error = h.runner.runScriptCommand("echo hi", "wg0");
  ASSERT_TRUE(error);
  EXPECT_NE(error.message().find("/nonexistent/cmd.exe"), std::string::npos) << error.message();
  // An empty COMSPEC counts as unset, so the system directory's interpreter runs the command.
  h.processes.setEnvironmentVariable("COMSPEC", "");
  EXPECT_FALSE(h.runner.runScriptCommand(testing::succeeding(), "wg0"));
}

TEST(ScriptRunner, SystemFolderFailureIsReturned) {
  Hooks h;
  h.allow();
  // Hooks removed COMSPEC, so the lookup reaches the system directory, and its error code must
  // come back unchanged.
  h.faults.inject("GetSystemDirectory", 1, win::kAccessDenied);
  EXPECT_TRUE(h.runner.runScriptCommand(testing::succeeding(), "wg0").hasCode(win::kAccessDenied));
}

// Two files without a line feed: 100 KiB of 'x', then 200000 bytes of 'y'. Removed when done.
struct OutputFiles {
  OutputFiles() {
    const auto folder = std::filesystem::temp_directory_path();
    // The random part keeps test processes running at the same time from sharing files.
    const std::string stem = "hook-output-" + std::to_string(std::random_device{}());
    first = (folder / (stem + "-x")).string();
    second = (folder / (stem + "-y")).string();
    std::ofstream(first, std::ios::binary) << std::string(102400, 'x');
    std::ofstream(second, std::ios::binary) << std::string(200000, 'y');
  }
  ~OutputFiles() {
    // The overload taking an error code does not throw when a removal fails, which matters in a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove(first, ignored);
    std::filesystem::remove(second, ignored);
  }
  // A copy would delete the same files a second time, possibly while the other object still needs
  // them.
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;

  std::string first, second;
};

TEST(ScriptRunner, OverLongLineIsCutAndTheReaderKeepsDraining) {
  Hooks h;
  h.allow();
  // 100 KiB without a line feed, then more output: the process must be able to finish.
  const OutputFiles files;
  EXPECT_FALSE(h.runner.runScriptCommand(testing::filesAroundLines(files.first, files.second),
                                         "wg0"));
  const auto lines = h.lines();
  // The announcement, the cut 'x' line, "after", the cut 'y' line and "end". Of 102400 'x' bytes
  // 65536 are logged and 36864 dropped; of 200000 'y' bytes 134464 are dropped. Each line that
  // follows a cut one shows that skipping stops at the line feed.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "cmd> " + std::string(kMaxHookOutputLine, 'x'));
  EXPECT_EQ(lines[2], "cmd> after");
  EXPECT_EQ(lines[3], "cmd> " + std::string(kMaxHookOutputLine, 'y'));
  EXPECT_EQ(lines[4], "cmd> end");
}

}  // namespace
}  // namespace hl
