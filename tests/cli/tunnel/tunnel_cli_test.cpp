// Runs the built hushlink and corelink on the simulated machine as a user would: with a
// configuration file, signals and the exit status.
#include <algorithm>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/cli/tunnel/program_run.h"

namespace hl::testing {
namespace {

namespace fs = std::filesystem;

// The endpoint is a host name, so a start has to resolve it; the scenario written by platform()
// holds the matching entry. The only allowed range is the IPv4 default route.
const std::string kConfig =
    "[Interface]\n"
    "PrivateKey = AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=\n"
    "Address = 10.0.0.2/24\n"
    "[Peer]\n"
    "PublicKey = ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A=\n"
    "AllowedIPs = 0.0.0.0/0\n"
    "Endpoint = vpn.example:51820\n";

// The name labels a failing case in the trace; the path is what gets started and what the usage
// line repeats.
struct Program {
  const char* name;
  const char* path;
};
const Program kHushlink{"hushlink", HUSHLINK_PATH};
const Program kCorelink{"corelink", CORELINK_PATH};

class TunnelCli : public ::testing::Test {
 protected:
  // The process id and the test's name keep the folders of tests running side by side apart. The
  // file name matters as well: wg0.conf is why the expected log lines start with "[wg0] ".
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tunnel-cli-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    config_ = write("wg0.conf", kConfig);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // program is given the path. Writing the same name again replaces the file.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }

  // The platform setting for a machine whose DNS knows vpn.example, plus `lines`.
  std::string platform(const std::string& lines = "") {
    // Each call rewrites the one file "scenario", so a test that loops must let one run finish
    // before it prepares the next. The caller's lines follow the two fixed ones.
    return "TUNNEL_PLATFORM=sim:" +
           write("scenario", "resolve vpn.example 192.0.2.1\nstate-file " + statePath() + "\n" + lines);
  }
  std::string statePath() { return (dir_ / "state").string(); }
  // A file that doesn't exist reads as an empty string. Checks that a name is absent therefore
  // also pass when no state was written, which is why the clean run first waits for the adapter to
  // appear.
  std::string state() {
    std::ifstream in(statePath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The program mirrors its machine's state a little after each change: look until it shows.
  bool awaitState(const std::string& text) {
    // 500 attempts with 10 ms between them give the state about five seconds to show the text.
    for (int attempt = 0; attempt < 500; ++attempt) {
      if (state().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path dir_;
  std::string config_;
};

TEST_F(TunnelCli, UsageWithoutArgument) {
  for (const Program& program : {kHushlink, kCorelink}) {
    ProgramRun run(program.path, {}, {});
    // wait() also joins the reader, so the lines compared next are all there are.
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.lines(), std::vector<std::string>{std::string("Usage: ") + program.path +
                                                    " <config file>"});
  }
}

TEST_F(TunnelCli, UnknownPlatformIsRefused) {
  ProgramRun run(kHushlink.path, {config_}, {"TUNNEL_PLATFORM=mars"});
  // A refused platform ends with status 1, like the usage error, whereas a failure in a later step
  // of the start ends with 0.
  EXPECT_EQ(run.wait(), 1);
  ASSERT_EQ(run.lines().size(), 1u);
  EXPECT_NE(run.lines()[0].find("unknown TUNNEL_PLATFORM \"mars\""), std::string::npos);
}

TEST_F(TunnelCli, LoadFailureHasNoPrefix) {
  for (const Program& program : {kHushlink, kCorelink}) {
    // The configuration lacks a private key, so loading fails and the messages carry no tunnel
    // name. The second argument shows that more than one argument doesn't lead to the usage text.
    ProgramRun run(program.path, {write("bad.conf", "[Interface]\nListenPort = 1\n"), "extra"},
                   {platform()});
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(run.lines(),
              (std::vector<std::string>{
                  "Unable to load configuration from path: An interface must have a private key: "
                  "\"[none specified]\"",
                  "Shutting down"}));
  }
}

TEST_F(TunnelCli, CleanRunEndsOnEachSignal) {
  // Each signal number is paired with the word the program logs for it.
  const std::pair<int, const char*> signals[] = {{SIGINT, "interrupt"}, {SIGTERM, "terminated"}};
  for (const auto& [number, name] : signals) {
    ProgramRun run(kHushlink.path, {config_}, {platform()});
    ASSERT_TRUE(run.awaitLineEndingWith("Startup complete"));
    // Seeing the adapter here gives meaning to the check after the run that "wg0" is gone from the
    // state.
    EXPECT_TRUE(awaitState("wintun adapter \"wg0\" type WireGuard")) << state();
    run.signal(number);
    EXPECT_EQ(run.wait(), 0);
    const auto lines = run.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[wg0] Starting WireGuard/0.3.15 (Windows 10.0.19045; amd64)");
    // The watcher may still log the interface's configuration after "Startup complete" and
    // around the signal; the teardown's own lines come last, once the watcher is destroyed.
    const auto started = std::find(lines.begin(), lines.end(), "[wg0] Startup complete");
    const auto signalled =
        std::find(lines.begin(), lines.end(), std::string("[wg0] Signal ") + name + " received");
    // std::find returns end() for a missing line, so both must be found before their order says
    // anything.
    ASSERT_NE(started, lines.end());
    ASSERT_NE(signalled, lines.end());
    EXPECT_LT(started, signalled);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"[wg0] Device closing", "[wg0] Device closed",
                                        "[wg0] Shutting down"}));
    EXPECT_EQ(state().find("wg0"), std::string::npos) << state();
  }
}

TEST_F(TunnelCli, CorelinkRunsUntilASignal) {
  ProgramRun run(kCorelink.path, {config_}, {platform()});
  ASSERT_TRUE(run.awaitLineEndingWith("Setting interface configuration"));
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0);
  // Only the first and last lines are compared, so whatever is logged in between, around the
  // signal, may vary.
  const auto lines = run.lines();
  EXPECT_EQ(lines[0], "[wg0] Starting WireGuard/0.5.3 (Windows 10.0.19045; amd64)");
  EXPECT_EQ(lines.back(), "[wg0] Shutting down");
  EXPECT_EQ(state().find("wireguard adapter"), std::string::npos) << state();
}

TEST_F(TunnelCli, HooksRunWhenTheAdministratorAllowsThem) {
  // The second [Interface] section adds the hooks to the shared configuration. The file's name
  // makes the tunnel "hooked", which is also what the PreUp command is expected to print from its
  // environment variable.
  const std::string config =
      write("hooked.conf", kConfig + "[Interface]\nPreUp = echo \"$AMNEZIAWG_TUNNEL_NAME up\"\n"
                                     "PostUp = echo failing; exit 3\n");
  ProgramRun run(kHushlink.path, {config},
                 {platform(R"(registry DangerousScriptExecution dword 1 Software\AmneziaWG)")});
  // No signal is sent: the PostUp command exits with 3, and that failure alone ends the run, still
  // with status 0.
  EXPECT_EQ(run.wait(), 0);
  const auto lines = run.lines();
  const std::vector<std::string> expected = {
      "[hooked] Executing: `echo \"$AMNEZIAWG_TUNNEL_NAME up\"`",
      "[hooked] cmd> hooked up",
      "[hooked] Executing: `echo failing; exit 3`",
      "[hooked] cmd> failing",
      "[hooked] Command error exit status: 3",
      "[hooked] An error occurred while running a configuration script command: The command "
      "failed.",
      "[hooked] Shutting down",
  };
  // Each line is only looked for, without regard to order, because the engine's own lines may
  // stand between them.
  for (const std::string& line : expected) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  EXPECT_EQ(lines.back(), "[hooked] Shutting down");
}

TEST_F(TunnelCli, SignalDuringPreUpEndsTheStart) {
  const std::string config =
      write("slow.conf", kConfig + "[Interface]\nPreUp = sleep 2\nPostUp = echo up\n");
  ProgramRun run(kHushlink.path, {config},
                 {platform(R"(registry DangerousScriptExecution dword 1 Software\AmneziaWG)")});
  // Waiting for this line puts the signal inside the two seconds of the sleep, before PostUp could
  // start.
  ASSERT_TRUE(run.awaitLineEndingWith("Executing: `sleep 2`"));
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0);
  const auto lines = run.lines();
  // Everything after this line is compared as a whole, so an "Executing" line for PostUp would
  // fail the test.
  const auto signal = std::find(lines.begin(), lines.end(), "[slow] Signal interrupt received");
  ASSERT_NE(signal, lines.end());
  // The hook in progress ends; no later step of the start runs.
  EXPECT_EQ(std::vector<std::string>(signal + 1, lines.end()),
            std::vector<std::string>{"[slow] Shutting down"});
  EXPECT_EQ(state().find("slow"), std::string::npos) << state();
}

TEST_F(TunnelCli, ScenarioLinesShowTheEnvironmentWarnings) {
  ProgramRun run(kCorelink.path, {config_},
                 {platform("service dnscache disabled DNS Client\n"
                           R"(module \SystemRoot\System32\drivers\netkvm.sys 100.80.0.0)")});
  // The two warnings may come in either order, since each wait also looks through the lines
  // already read.
  EXPECT_TRUE(run.awaitLineEndingWith(
      "Warning: the \"DNS Client\" (dnscache) service is disabled; please re-enable it"));
  EXPECT_TRUE(run.awaitLineEndingWith(
      "Warning: the VirtIO network driver (NetKVM) is out of date and may cause known problems; "
      "please update to v100.85.104.20800 or later"));
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0);
}

// One fault to inject: the scenario line that causes it and the log line it must produce, written
// without the "[wg0] " prefix.
struct StepFailure {
  const Program* program;
  std::string scenario;
  std::string line;
};

TEST_F(TunnelCli, EachStepFailureIsReportedWithItsCode) {
  // The numbers are Windows error codes and the expected lines end in their system texts: 5 gives
  // "Access is denied." and 87 "The parameter is incorrect." Token faults are reported in the
  // program's own words instead.
  const StepFailure cases[] = {
      {&kHushlink, "resolve-error vpn.example 11001",
       "Unable to resolve one or more DNS hostname endpoints: No such host is known."},
      {&kHushlink, "fail WintunCreateAdapter 5",
       "Unable to create Wintun interface: Error creating interface: Access is denied."},
      {&kHushlink, "fail WintunStartSession 5",
       "Unable to create Wintun interface: Error starting session: Access is denied."},
      {&kHushlink, "token no-size",
       "Unable to drop privileges: GetTokenInformation failed to provide a buffer size"},
      {&kHushlink, "fail CreateNamedPipe 5", "Unable to listen on named pipe: Access is denied."},
      {&kCorelink, "resolve-error vpn.example 11001",
       "Unable to resolve one or more DNS hostname endpoints: No such host is known."},
      {&kCorelink, "library wireguard missing",
       "Unable to create network adapter: Error creating adapter: Error loading wireguard.dll "
       "DLL: Unable to load library: The specified module could not be found."},
      {&kCorelink, "fail WireGuardSetAdapterLogging 5",
       "Unable to create network adapter: Error enabling adapter logging: Access is denied."},
      {&kCorelink, "token truncated",
       "Unable to drop privileges: GetTokenInformation returned incomplete data"},
      {&kCorelink, "fail WireGuardSetConfiguration 87",
       "Unable to set device configuration: The parameter is incorrect."},
      {&kCorelink, "fail WireGuardSetAdapterState 31",
       "Unable to bring up adapter: A device attached to the system is not functioning."},
  };
  for (const StepFailure& c : cases) {
    SCOPED_TRACE(std::string(c.program->name) + ": " + c.scenario);
    ProgramRun run(c.program->path, {config_}, {platform(c.scenario)});
    // The exit status is 0 although the start failed, so the log is what tells the cases apart.
    EXPECT_EQ(run.wait(), 0);
    // The engine's lines about closing, where it was made, come after the failure's line.
    auto lines = run.lines();
    // The prefix covers both "Device closing" and "Device closed". With those removed, the
    // failure's line is the last but one in every case, whether or not an engine had been made.
    std::erase_if(lines,
                  [](const std::string& line) { return line.starts_with("[wg0] Device clos"); });
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "[wg0] " + c.line);
    EXPECT_EQ(lines.back(), "[wg0] Shutting down");
    // A start that fails halfway must also take back what it had already created.
    EXPECT_EQ(state().find("wg0"), std::string::npos) << state();
  }
}

}  // namespace
}  // namespace hl::testing
