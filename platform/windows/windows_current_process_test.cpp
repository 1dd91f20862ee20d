// This program's own path from GetModuleFileNameW.
#include "platform/windows/windows_current_process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/windows/child_test_run.h"
#include "platform/windows/wide_text.h"

namespace hl {
namespace {

// Run by the next test in a copy of this program: its path must be the one it was started from.
TEST(WindowsCurrentProcess, DISABLED_ReportsThePathItWasStartedFrom) {
  // The expected path comes through the environment, because the parent test alone knows where it
  // put the copy.
  wchar_t expected[1024] = {};
  // The call returns 0 when the variable is missing, so a run without the parent test stops here.
  ASSERT_GT(GetEnvironmentVariableW(L"HL_EXPECTED_EXECUTABLE", expected, 1024), 0u);
  WindowsCurrentProcess process;
  const Result<std::string> path = process.executablePath();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, utf8Text(expected));
}

TEST(WindowsCurrentProcess, ThePathOfACopyInANonAsciiFolderComesBackWhole) {
  WindowsCurrentProcess process;
  const Result<std::string> self = process.executablePath();
  ASSERT_TRUE(self) << self.error().message();
  // The process id keeps test runs going on at the same time out of each other's folder.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       (L"tünnel-北京-" + std::to_wstring(GetCurrentProcessId()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path copy = folder / L"prüfung.exe";
  ASSERT_TRUE(CopyFileW(wideText(*self).c_str(), copy.c_str(), FALSE)) << GetLastError();
  const std::string copyPath = utf8Text(copy.wstring());
  // The copy's path goes in twice: as the value to compare with and as the program to start.
  const ::testing::AssertionResult passed = passedInChild(runDisabledTest(
      "WindowsCurrentProcess.DISABLED_ReportsThePathItWasStartedFrom",
      {"HL_EXPECTED_EXECUTABLE=" + copyPath}, copyPath));
  // The folder goes before the result is checked, so that a failed child leaves no copy behind.
  std::filesystem::remove_all(folder);
  EXPECT_TRUE(passed);
}

}  // namespace
}  // namespace hl
