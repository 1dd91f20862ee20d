// Tests that need a process of their own run one of this test program's disabled tests in a
// child: the child's verdict comes back as its output and exit code.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/process_test_support.h"
#include "platform/windows/growing_text.h"
#include "platform/windows/wide_text.h"

namespace hl {

// The path of this test program.
inline std::string thisTestProgram() {
  const Result<std::wstring> path = readGrowing([](wchar_t* buffer, uint32_t capacity) {
    return static_cast<uint32_t>(GetModuleFileNameW(nullptr, buffer, capacity));
  });
  return path ? utf8Text(*path) : std::string();
}

struct ChildRun {
  std::string error;  // why the child could not be run or waited for; empty when it ran
  std::string output;
  uint32_t code = 0;
};

// Runs `program` (this test program or a copy of it) on the disabled test `test` ("Suite.Name")
// with `environment` besides the system root.
inline ChildRun runDisabledTest(std::string_view test, std::vector<std::string> environment,
                                const std::string& program = thisTestProgram()) {
  environment.push_back("SystemRoot=C:\\windows");
  auto child = startHostProcess(
      program,
      "\"" + program + "\" --gtest_also_run_disabled_tests --gtest_filter=" + std::string(test),
      environment);
  ChildRun run;
  if (!child) {
    run.error = child.error().message();
    return run;
  }
  run.output = readAllOutput(**child);
  const Result<uint32_t> code = (*child)->wait();
  if (!code) {
    run.error = code.error().message();
    return run;
  }
  run.code = *code;
  return run;
}

// True when the child ran its one test and the test passed.
inline ::testing::AssertionResult passedInChild(const ChildRun& run) {
  if (!run.error.empty()) return ::testing::AssertionFailure() << run.error;
  if (run.code != 0 || run.output.find("[  PASSED  ] 1 test") == std::string::npos) {
    return ::testing::AssertionFailure() << "exit code " << run.code << ":\n" << run.output;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace hl
