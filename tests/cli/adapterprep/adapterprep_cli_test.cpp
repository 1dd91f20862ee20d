// Runs the built adapterprep as a user would: a copy of the program in a folder of its own,
// beside one wintun.dll double or none, and checks its standard output, its exit status and the
// calls the double recorded.
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/adapterprep/double_support.h"
#include "tests/cli/adapterprep/program_output.h"

namespace {

std::vector<std::string> readLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

struct Case {
  const char* name;
  const char* libraryPath;  // the double placed beside the program; none when null
  int exitStatus;
  std::vector<std::string> output;
  std::vector<std::string> calls;  // as the double recorded them, in order
};

// Names the case in test output instead of its bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

const std::string kCreateCall = "WintunCreateAdapter name=init_wintun type=init_wintun guid=null";

const Case kCases[] = {
    {"no_library", nullptr, 1, {"[!] LoadLibrary wintun.dll failed"}, {}},
    {"no_logger_entry", LOGGERLESS_LIBRARY, 2, {"[!] GetProcAddress wintun.dll failed"}, {}},
    {"adapter_created",
     SUCCEEDING_LIBRARY,
     0,
     {"[+] Creating adapter caf\u00e9 \U0001D11E", "[-] Driver not installed yet",
      "[!] Retrying after a transient error", "[ ] Message of an unknown level",
      "[+] WinTun successfully initialized", "[+] Removing adapter"},
     {"WintunSetLogger callback=set", kCreateCall, "WintunCloseAdapter handle=created"}},
    {"adapter_creation_failed",
     FAILING_LIBRARY,
     3,
     {"[!] Failed to install the driver", "[!] WintunCreateAdapter failed"},
     {"WintunSetLogger callback=set", kCreateCall}},
};

std::filesystem::path freshFolder() {
  std::random_device random;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("adapterprep." + std::to_string(random()));
  std::filesystem::create_directory(folder);
  return folder;
}

class AdapterPrepRun : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override { dir_ = freshFolder(); }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_P(AdapterPrepRun, PrintsItsLinesAndMakesTheExpectedCalls) {
  const Case& c = GetParam();
  const std::filesystem::path program = dir_ / std::filesystem::path(ADAPTERPREP_PATH).filename();
  std::filesystem::copy_file(ADAPTERPREP_PATH, program);
  if (c.libraryPath) std::filesystem::copy_file(c.libraryPath, dir_ / "wintun.dll");
  const std::filesystem::path record = dir_ / "calls";

  const adapterprep_test::ProgramOutput run = adapterprep_test::runToEnd(
      program, {std::string(wintun_double::kRecordVariable) + "=" + record.string()});
  EXPECT_EQ(run.standardOutput, joinLines(c.output));
  EXPECT_EQ(run.exitStatus, c.exitStatus);
  EXPECT_EQ(readLines(record), c.calls);
}

// A wintun.dll planted in the current folder is not the program's and must not be loaded.
TEST_F(AdapterPrepRun, IgnoresALibraryInTheCurrentFolder) {
  const std::filesystem::path programFolder = dir_ / "program";
  const std::filesystem::path currentFolder = dir_ / "current";
  std::filesystem::create_directories(programFolder);
  std::filesystem::create_directories(currentFolder);
  const std::filesystem::path program =
      programFolder / std::filesystem::path(ADAPTERPREP_PATH).filename();
  std::filesystem::copy_file(ADAPTERPREP_PATH, program);
  std::filesystem::copy_file(SUCCEEDING_LIBRARY, currentFolder / "wintun.dll");
  const std::filesystem::path record = dir_ / "calls";

  const adapterprep_test::ProgramOutput run = adapterprep_test::runToEnd(
      program, {std::string(wintun_double::kRecordVariable) + "=" + record.string()},
      currentFolder);
  EXPECT_EQ(run.standardOutput, "[!] LoadLibrary wintun.dll failed\n");
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(readLines(record), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(adapterprep, AdapterPrepRun, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
