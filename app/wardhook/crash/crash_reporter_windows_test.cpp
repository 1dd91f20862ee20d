// The Windows crash reporter, seen from outside: each scenario runs crash_reporter_child (built
// beside this program) in a fresh folder, with standard error into a file, and leaves its exit
// status, its report and crash.dmp there.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/windows/under_wine.h"

namespace {

namespace fs = std::filesystem;

struct child_run {
  DWORD exit_code = 0;
  std::string report;  // standard error
  std::string dump;    // the first bytes of crash.dmp; empty when there is none
};

// At most `limit` bytes of the file, without the carriage returns of text-mode lines.
std::string read_file(const fs::path& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char c;
  while (text.size() < limit && in.get(c)) {
    if (c != '\r') text += c;
  }
  return text;
}

// A folder left behind (Wine may close an ended child's handles a little later) is harmless.
void remove_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

fs::path child_program() {
  wchar_t own[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH);
  return fs::path(std::wstring(own, length)).parent_path() / L"crash_reporter_child.exe";
}

child_run run_child(const std::string& scenario) {
  const fs::path folder = fs::temp_directory_path() / ("crash-" + scenario);
  remove_folder(folder);
  fs::create_directories(folder);
  const fs::path report_path = folder / "stderr.txt";

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE report = CreateFileW(report_path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                              &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(report, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = report;
  startup.hStdError = report;
  std::wstring command = L"\"" + child_program().wstring() + L"\" " + fs::path(scenario).wstring();
  PROCESS_INFORMATION process{};
  const BOOL created =
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                     folder.wstring().c_str(), &startup, &process);
  CloseHandle(report);
  child_run run;
  if (!created) {
    ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    return run;
  }
  if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << scenario << " hangs";
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  GetExitCodeProcess(process.hProcess, &run.exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  run.report = read_file(report_path, 64 * 1024);
  if (fs::exists(folder / "crash.dmp")) run.dump = read_file(folder / "crash.dmp", 4);
  remove_folder(folder);
  return run;
}

// The lines of a report part that begin a frame ("#<number>").
size_t frame_lines(const std::string& part) {
  size_t count = 0;
  for (size_t at = part.find("\n#"); at != std::string::npos; at = part.find("\n#", at + 1)) {
    if (at + 2 < part.size() && std::isdigit(static_cast<unsigned char>(part[at + 2]))) ++count;
  }
  return count;
}

struct crash_case {
  const char* scenario;
  DWORD exit_code;
  const char* exception_line;                // the report's first line; null: none
  const char* parameters;                    // the parameter line; null: none
  const char* missing_under_wine = nullptr;  // what Wine lacks for the case; null: nothing
};

class crash_reporter_windows : public testing::TestWithParam<crash_case> {};

TEST_P(crash_reporter_windows, DumpsAndReportsTheCrashingThread) {
  const crash_case& c = GetParam();
  if (c.missing_under_wine != nullptr && hl::runningUnderWine()) {
    GTEST_SKIP() << c.missing_under_wine << " under Wine";
  }
  const child_run run = run_child(c.scenario);
  EXPECT_EQ(run.exit_code, c.exit_code) << run.report;
  EXPECT_EQ(run.dump, "MDMP") << "crash.dmp";
  const size_t exception_at = run.report.find("EXCEPTION 0x");
  const size_t parameters_at = run.report.find("Exception params: ");
  const size_t trace_at = run.report.find("Stack trace (most recent call last)");
  if (c.exception_line != nullptr) {
    EXPECT_EQ(exception_at, 0u) << run.report;
    EXPECT_EQ(run.report.compare(0, std::strlen(c.exception_line), c.exception_line), 0)
        << run.report;
  } else {
    EXPECT_EQ(exception_at, std::string::npos) << run.report;
  }
  if (c.parameters != nullptr) {
    EXPECT_NE(run.report.find(c.parameters), std::string::npos) << run.report;
    EXPECT_LT(parameters_at, trace_at) << run.report;
  } else {
    EXPECT_EQ(parameters_at, std::string::npos) << run.report;
  }
  EXPECT_NE(trace_at, std::string::npos) << run.report;
  // After the trace, each of its frames again as module and offset.
  const size_t offsets_at = run.report.find("Module offsets (most recent call last):\n");
  ASSERT_NE(offsets_at, std::string::npos) << run.report;
  EXPECT_LT(trace_at, offsets_at) << run.report;
  const std::string trace = run.report.substr(trace_at, offsets_at - trace_at);
  const std::string offsets = run.report.substr(offsets_at);
  EXPECT_GT(frame_lines(trace), 0u) << run.report;
  EXPECT_EQ(frame_lines(offsets), frame_lines(trace)) << run.report;
  if (c.exception_line != nullptr && exception_at == 0) {
    // The trace is the faulting thread's: its innermost frame is the exception's address, which
    // Backward prints in lower case without leading zeros.
    const size_t address_at = run.report.find("@ 0x") + 4;
    std::string address = run.report.substr(address_at, 16);
    address.erase(0, address.find_first_not_of('0'));
    for (char& digit : address) digit = static_cast<char>(std::tolower(digit));
    const size_t innermost = run.report.find("\n#0 ");
    ASSERT_NE(innermost, std::string::npos) << run.report;
    const size_t line_end = run.report.find('\n', innermost + 1);
    const std::string line = run.report.substr(innermost + 1, line_end - innermost - 1);
    EXPECT_NE(line.find("at 0x" + address + ","), std::string::npos) << run.report;
  }
}

INSTANTIATE_TEST_SUITE_P(
    scenarios, crash_reporter_windows,
    testing::Values(
        // The write to address 0: access violation, parameters "write" (1) and the address.
        crash_case{"thread-access-violation", 0xC0000005, "EXCEPTION 0xc0000005 @ 0x",
                   "Exception params: #0=0x1 #1=0x0 \n"},
        crash_case{"exception-without-parameters", 0xE0000001, "EXCEPTION 0xe0000001 @ 0x",
                   nullptr},
        // The run time's hooks end in abort, whose status is 3. A pure virtual call of code built
        // with GCC ends in std::terminate; msvcrt's own _purecall is the MSVC path.
        crash_case{"terminate", 3, nullptr, nullptr}, crash_case{"abort", 3, nullptr, nullptr},
        crash_case{"pure-virtual-call", 3, nullptr, nullptr},
        // The reporter thread cannot begin while the loading module holds the loader lock: the
        // crashing thread reports itself.
        crash_case{"terminate-during-module-load", 3, nullptr, nullptr},
        crash_case{"pure-call", 3, nullptr, nullptr,
                   "msvcrt's _purecall calling the handler set with _set_purecall_handler"},
        crash_case{"invalid-parameter", 3, nullptr, nullptr,
                   "msvcrt's strcpy_s calling the handler set with "
                   "_set_invalid_parameter_handler"}),
    [](const testing::TestParamInfo<crash_case>& info) {
      std::string name = info.param.scenario;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

TEST(crash_reporter_windows_exit, NormalExitLeavesNoDumpAndNoReport) {
  const child_run run = run_child("normal-exit");
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(run.report, "");
  EXPECT_EQ(run.dump, "");
}

}  // namespace
