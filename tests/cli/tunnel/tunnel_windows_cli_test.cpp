// hushlink.exe and corelink.exe started as a Windows user starts them: the configuration's path
// from the UTF-16 command line, the real machine as the only platform, and where a run on it
// stops without a driver library. Whole runs that end on an interrupt, against every double, are
// whole_programs_under_wine's.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/utf.h"
#include "platform/process.h"
#include "platform/process_test_support.h"

namespace hl {
namespace {

namespace fs = std::filesystem;

const std::string kPrograms[] = {HUSHLINK_PATH, CORELINK_PATH};

struct Finished {
  uint32_t status = 0;
  std::vector<std::string> lines;  // without their time stamps and line ends
};

// "YYYY/MM/DD HH:MM:SS " at the start of a log line, or after its "[<tunnel>] " prefix.
std::string withoutTimestamp(std::string line) {
  const size_t prefix = line.starts_with('[') ? line.find("] ") : std::string::npos;
  const size_t at = prefix == std::string::npos ? 0 : prefix + 2;
  if (line.size() >= at + 20 && line[at + 4] == '/' && line[at + 7] == '/' &&
      line[at + 13] == ':') {
    line.erase(at, 20);
  }
  return line;
}

// Runs `program` with the one argument `argument` and the environment entries `extra` to its end.
Finished run(const std::string& program, const std::string& argument,
             const std::vector<std::string>& extra = {}) {
  std::vector<std::string> environment{"SystemRoot=C:\\windows"};
  environment.insert(environment.end(), extra.begin(), extra.end());
  auto child = startHostProcess(program, "\"" + program + "\" \"" + argument + "\"", environment);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return {};
  const std::string output = readAllOutput(**child);
  Finished finished;
  const Result<uint32_t> status = (*child)->wait();
  EXPECT_TRUE(status) << status.error().message();
  finished.status = status ? *status : 0;
  for (const std::string& line : linesOf(output)) finished.lines.push_back(withoutTimestamp(line));
  return finished;
}

// A folder whose name holds letters outside any ANSI code page, removed with its files.
struct NonAsciiFolder {
  NonAsciiFolder()
      : path(fs::temp_directory_path() /
             (L"tünnel-北京-" + std::to_wstring(GetCurrentProcessId()))) {
    fs::create_directories(path);
  }
  ~NonAsciiFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  NonAsciiFolder(const NonAsciiFolder&) = delete;
  NonAsciiFolder& operator=(const NonAsciiFolder&) = delete;

  const fs::path path;
};

TEST(TunnelWindowsCli, AConfigurationInANonAsciiFolderIsOpened) {
  const NonAsciiFolder folder;
  const fs::path config = folder.path / L"wg0.conf";
  std::ofstream(config, std::ios::binary) << "[Interface]\nListenPort = 1\n";
  const std::u16string wide = config.u16string();
  for (const std::string& program : kPrograms) {
    const Finished finished = run(program, utf16UnitsToUtf8(wide));
    EXPECT_EQ(finished.status, 0u) << program;
    EXPECT_EQ(finished.lines,
              (std::vector<std::string>{
                  "Unable to load configuration from path: An interface must have a private key: "
                  "\"[none specified]\"",
                  "Shutting down"}))
        << program;
  }
}

// Where a run on the real machine stops without the driver library beside the program: every
// step before the adapter runs for real, and the run shuts down cleanly.
TEST(TunnelWindowsCli, ARunOnTheRealMachineStopsWithoutItsDriverLibrary) {
  struct Case {
    std::string program;
    std::string engineVersion;
    std::vector<std::string> lines;  // after the banner
  };
  const std::string missing = "Unable to load library: The specified module could not be found.";
  const Case cases[] = {
      {HUSHLINK_PATH,
       "0.3.15",
       {"Watching network interfaces", "Resolving DNS names", "Creating Wintun interface",
        "Unable to create Wintun interface: Error creating interface: Error loading wintun.dll DLL: " +
            missing,
        "Shutting down"}},
      {CORELINK_PATH,
       "0.5.3",
       {"Watching network interfaces", "Resolving DNS names", "Creating network adapter",
        "Unable to create network adapter: Error creating adapter: Error loading wireguard.dll "
        "DLL: " +
            missing,
        "Shutting down"}}};
  const NonAsciiFolder folder;
  const fs::path config = folder.path / L"wg0.conf";
  std::ofstream(config, std::ios::binary)
      << "[Interface]\nPrivateKey = AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\n"
         "Address = 10.8.0.2/24\n\n[Peer]\n"
         "PublicKey = ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A=\n"
         "AllowedIPs = 0.0.0.0/0\nEndpoint = 192.0.2.1:51820\n";
  for (const Case& c : cases) {
    const Finished finished = run(c.program, utf16UnitsToUtf8(config.u16string()));
    EXPECT_EQ(finished.status, 0u) << c.program;
    ASSERT_FALSE(finished.lines.empty()) << c.program;
    // The Windows version in the banner is whatever the Wine prefix reports.
    const std::string banner = "[wg0] Starting WireGuard/" + c.engineVersion + " (Windows ";
    EXPECT_TRUE(finished.lines[0].starts_with(banner) && finished.lines[0].ends_with("; amd64)"))
        << finished.lines[0];
    std::vector<std::string> expected;
    for (const std::string& line : c.lines) expected.push_back("[wg0] " + line);
    EXPECT_EQ(std::vector<std::string>(finished.lines.begin() + 1, finished.lines.end()), expected)
        << c.program;
  }
}

// The shipped programs carry no simulated machine: asking for it is refused like any other name.
TEST(TunnelWindowsCli, APlatformOtherThanTheRealMachineIsRefused) {
  for (const std::string platform : {"mars", "sim", "sim:machine.scenario"}) {
    for (const std::string& program : kPrograms) {
      const Finished finished = run(program, "wg0.conf", {"TUNNEL_PLATFORM=" + platform});
      EXPECT_EQ(finished.status, 1u) << program << " " << platform;
      EXPECT_EQ(finished.lines, std::vector<std::string>{"unknown TUNNEL_PLATFORM \"" + platform +
                                                         "\" (this build offers windows)"})
          << program;
    }
  }
}

}  // namespace
}  // namespace hl
