// Child processes started through CreateProcessW, with the host's own cmd.exe.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/process_test_support.h"
#include "platform/windows/child_test_run.h"
#include "platform/windows/system_folder.h"
#include "platform/windows/wide_text.h"

namespace hl {
namespace {

std::string systemFolderText() {
  const Result<std::wstring> folder = systemFolder();
  return folder ? utf8Text(*folder) : std::string();
}

std::string commandInterpreter() { return systemFolderText() + "\\cmd.exe"; }

TEST(WindowsProcess, OutputAndErrorShareOnePipeAndTheExitCodeComesBack) {
  auto child = startHostProcess(commandInterpreter(),
                                "cmd /c echo out& echo err 1>&2& echo %HOOK_NAME%& exit 3",
                                {"HOOK_NAME=office", "SystemRoot=C:\\windows"});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(readAllOutput(**child), "out\r\nerr \r\noffice\r\n");
  const Result<uint32_t> code = (*child)->wait();
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 3u);
}

TEST(WindowsProcess, AVariableGivenTwiceTakesItsLastValue) {
  // The hook runner appends the tunnel name to the program's own environment, which may hold the
  // variable already (a program started from another tunnel's hook): the appended value counts.
  // Names compare without regard to case, as the system's do.
  auto child = startHostProcess(commandInterpreter(), "cmd /c echo %HOOK_NAME%",
                                {"HOOK_NAME=stale", "hook_name=office"});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(readAllOutput(**child), "office\r\n");
  EXPECT_TRUE((*child)->wait());
}

TEST(WindowsProcess, StandardInputIsTheNullDevice) {
  // With the null device as input, a prompt for input ends at once instead of waiting.
  auto child = startHostProcess(commandInterpreter(), "cmd /c set /p answer=ask& echo done", {});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(readAllOutput(**child), "askdone\r\n");
  EXPECT_TRUE((*child)->wait());
}

TEST(WindowsProcess, WhatTheChildWroteBeforeItEndedIsReadAfterClosing) {
  // The hook runner waits for the child and closes the output before its reader has caught up:
  // the lines already in the pipe must still come out.
  auto child = startHostProcess(commandInterpreter(), "cmd /c echo first& echo last", {});
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE((*child)->wait());
  (*child)->closeOutput();
  EXPECT_EQ(readAllOutput(**child), "first\r\nlast\r\n");
}

TEST(WindowsProcess, ClosingTheOutputEndsAReadThatWaits) {
  // The child holds the pipe for seconds and then leaves a mark: a read cut short by closing the
  // output returns before the mark exists.
  const std::filesystem::path mark =
      std::filesystem::temp_directory_path() / ("child-done-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::remove(mark);
  auto child = startHostProcess(
      commandInterpreter(), "cmd /c ping -n 4 127.0.0.1 >NUL& type NUL >\"" + mark.string() + "\"",
      {"PATH=" + systemFolderText()});
  ASSERT_TRUE(child) << child.error().message();
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*child)->closeOutput();
  });
  uint8_t buffer[64];
  const Result<size_t> got = (*child)->readOutput(buffer);
  closer.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 0u) << std::string(reinterpret_cast<const char*>(buffer), *got);
  EXPECT_FALSE(std::filesystem::exists(mark));
  ASSERT_TRUE((*child)->wait());
  EXPECT_TRUE(std::filesystem::exists(mark));
  std::filesystem::remove(mark);
}

// Run in a child by the next test: a hook may write to its standard input, which the null device
// swallows.
TEST(WindowsProcess, DISABLED_StandardInputTakesWrites) {
  DWORD wrote = 0;
  EXPECT_TRUE(WriteFile(GetStdHandle(STD_INPUT_HANDLE), "x", 1, &wrote, nullptr)) << GetLastError();
  EXPECT_EQ(wrote, 1u);
}

TEST(WindowsProcess, TheNullDeviceIsOpenForReadingAndWriting) {
  EXPECT_TRUE(passedInChild(runDisabledTest("WindowsProcess.DISABLED_StandardInputTakesWrites", {})));
}

// Run in a child by the next test: the pipe of its output bears the name of the program that
// started it.
TEST(WindowsProcess, DISABLED_OutputPipeIsNamedAfterItsReader) {
  alignas(FILE_NAME_INFO) unsigned char buffer[sizeof(FILE_NAME_INFO) + 512 * sizeof(wchar_t)];
  ASSERT_TRUE(GetFileInformationByHandleEx(GetStdHandle(STD_OUTPUT_HANDLE), FileNameInfo, buffer,
                                           sizeof buffer))
      << GetLastError();
  const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer);
  const std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
  EXPECT_EQ(name.find(L"\\platform_windows_test-child-output-"), 0u) << utf8Text(name);
}

TEST(WindowsProcess, TheOutputPipeIsNamedAfterThisProgram) {
  EXPECT_TRUE(
      passedInChild(runDisabledTest("WindowsProcess.DISABLED_OutputPipeIsNamedAfterItsReader", {})));
}

TEST(WindowsProcess, AMissingProgramIsReported) {
  auto child = startHostProcess("C:\\no\\such\\program.exe", "program", {});
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error().hasCode(win::kFileNotFound) || child.error().hasCode(win::kPathNotFound))
      << child.error().message();
}

}  // namespace
}  // namespace hl
