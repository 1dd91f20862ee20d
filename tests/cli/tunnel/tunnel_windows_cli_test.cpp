// hushlink.exe and corelink.exe started as a Windows user starts them: the configuration's path
// from the UTF-16 command line, and the platforms this build offers. Console control events cannot
// be raised under Wine, so the runs that end on one are the Linux program tests'.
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

// "YYYY/MM/DD HH:MM:SS " at the start of a log line.
std::string withoutTimestamp(std::string line) {
  if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[13] == ':') line.erase(0, 20);
  return line;
}

// Runs `program` with the one argument `argument` and TUNNEL_PLATFORM=`platform` to its end.
Finished run(const std::string& program, const std::string& argument, const std::string& platform) {
  auto child = startHostProcess(program, "\"" + program + "\" \"" + argument + "\"",
                                {"SystemRoot=C:\\windows", "TUNNEL_PLATFORM=" + platform});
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
    const Finished finished = run(program, utf16UnitsToUtf8(wide), "sim");
    EXPECT_EQ(finished.status, 0u) << program;
    EXPECT_EQ(finished.lines,
              (std::vector<std::string>{
                  "Unable to load configuration from path: An interface must have a private key: "
                  "\"[none specified]\"",
                  "Shutting down"}))
        << program;
  }
}

TEST(TunnelWindowsCli, AnUnknownPlatformIsRefusedWithWhatThisBuildOffers) {
  for (const std::string& program : kPrograms) {
    const Finished finished = run(program, "wg0.conf", "mars");
    EXPECT_EQ(finished.status, 1u) << program;
    EXPECT_EQ(finished.lines,
              std::vector<std::string>{"unknown TUNNEL_PLATFORM \"mars\" (this build offers sim, "
                                       "sim:<scenario file> and windows)"})
        << program;
  }
}

}  // namespace
}  // namespace hl
