// The process port on Windows: environment, system folder and hook commands through cmd.exe.
#include "platform/windows/windows_processes.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/process_test_support.h"

namespace hl {
namespace {

// Sets a variable of this process for one test and removes it afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    EXPECT_TRUE(SetEnvironmentVariableW(name, value));
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* name_;
};

TEST(WindowsProcesses, NonAsciiVariablesReachThePortAsUtf8) {
  const ScopedVariable variable(L"HL_TEST_PLACE", L"Z\u00fcrich \u2713 \U0001F310");
  WindowsProcesses processes;
  EXPECT_EQ(processes.environmentVariable("HL_TEST_PLACE"),
            std::optional<std::string>("Z\xc3\xbcrich \xe2\x9c\x93 \xf0\x9f\x8c\x90"));
  const std::vector<std::string> all = processes.environment();
  EXPECT_NE(std::find(all.begin(), all.end(),
                      "HL_TEST_PLACE=Z\xc3\xbcrich \xe2\x9c\x93 \xf0\x9f\x8c\x90"),
            all.end());
}

TEST(WindowsProcesses, MissingEmptyAndMalformedVariableNames) {
  const ScopedVariable empty(L"HL_TEST_EMPTY", L"");
  WindowsProcesses processes;
  EXPECT_EQ(processes.environmentVariable("HL_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(processes.environmentVariable("HL_TEST_NOT_SET"), std::nullopt);
  // Cut at the NUL, this name would read HL_TEST_EMPTY.
  EXPECT_EQ(processes.environmentVariable(std::string_view("HL_TEST_EMPTY\0X", 15)), std::nullopt);
}

TEST(WindowsProcesses, ALongValueIsReadWhole) {
  const std::wstring value(5000, L'v');
  const ScopedVariable variable(L"HL_TEST_LONG", value.c_str());
  WindowsProcesses processes;
  EXPECT_EQ(processes.environmentVariable("HL_TEST_LONG"), std::string(5000, 'v'));
}

TEST(WindowsProcesses, SystemDirectoryHoldsTheCommandInterpreter) {
  WindowsProcesses processes;
  const Result<std::string> folder = processes.systemDirectory();
  ASSERT_TRUE(folder) << folder.error().message();
  const std::wstring interpreter = std::wstring(folder->begin(), folder->end()) + L"\\cmd.exe";
  EXPECT_NE(GetFileAttributesW(interpreter.c_str()), INVALID_FILE_ATTRIBUTES) << *folder;
}

// A hook as the tunnel runs it: the interpreter from COMSPEC or the system folder, the process's
// environment plus the tunnel name, "cmd /c <command>", its lines read back and its exit code.
TEST(WindowsProcesses, HookCommandThroughTheCommandInterpreter) {
  WindowsProcesses processes;
  std::string interpreter = processes.environmentVariable("COMSPEC").value_or("");
  if (interpreter.empty()) interpreter = *processes.systemDirectory() + "\\cmd.exe";
  std::vector<std::string> environment = processes.environment();
  environment.push_back("AMNEZIAWG_TUNNEL_NAME=office");

  auto child = processes.start(interpreter,
                               "cmd /c echo up %AMNEZIAWG_TUNNEL_NAME%& echo second line& exit 7",
                               environment);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(linesOf(readAllOutput(**child)), (std::vector<std::string>{"up office", "second line"}));
  const Result<uint32_t> code = (*child)->wait();
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 7u);
}

TEST(WindowsProcesses, AnInterpreterPathWithAForwardSlashStarts) {
  // Without COMSPEC the runner joins the system folder and "cmd.exe" with a forward slash.
  WindowsProcesses processes;
  auto child = processes.start(*processes.systemDirectory() + "/cmd.exe", "cmd /c echo joined", {});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(linesOf(readAllOutput(**child)), std::vector<std::string>{"joined"});
  EXPECT_EQ((*child)->wait().value(), 0u);
}

TEST(WindowsProcesses, TheChildSeesNonAsciiEnvironmentValuesUnchanged) {
  WindowsProcesses processes;
  const std::string interpreter = *processes.systemDirectory() + "\\cmd.exe";
  // cmd compares the wide strings; its exit code says whether they matched.
  auto child = processes.start(
      interpreter, "cmd /c if \"%WIREGUARD_TUNNEL_NAME%\"==\"b\xc3\xbcro-\xe2\x9c\x93\" (exit 0) else (exit 9)",
      {"WIREGUARD_TUNNEL_NAME=b\xc3\xbcro-\xe2\x9c\x93"});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(linesOf(readAllOutput(**child)), std::vector<std::string>{});
  const Result<uint32_t> code = (*child)->wait();
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0u);
}

}  // namespace
}  // namespace hl
