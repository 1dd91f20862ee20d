// The WFP backend against the fwpuclnt.dll stand-in that this test's own Wine prefix holds in its
// system folder: the tunnel's firewall set-up makes the same calls, in the same order and with the
// same arguments, as on the simulated machine and leaves the same state; with any call failing at
// its first or second use, both end in the same error and leave nothing behind.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/sim_current_process.h"
#include "platform/sim/sim_guid.h"
#include "platform/sim/sim_wfp.h"
#include "platform/sim/wfp_call_record.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_current_process.h"
#include "platform/windows/windows_wfp.h"
#include "tests/windows_doubles/fwpuclnt/double_settings.h"
#include "tunnel/firewall/blocker.h"

namespace hl {
namespace {

// What a set-up did: the calls as recorded, the error, the state after the enable, after the
// disable, and after the end of the process.
struct SetUpRun {
  std::vector<std::string> calls;
  std::string error;
  std::string afterEnable;
  std::string afterDisable;
  std::string afterEnd;
};

// A fault as "Function:nth:code", or none when empty.
struct Fault {
  std::string function;
  int nth = 0;
  uint32_t code = win::kAccessDenied;
  std::string text() const {
    return function.empty() ? ""
                            : function + ":" + std::to_string(nth) + ":" + std::to_string(code);
  }
};

const std::string kNothingLeft = "memory outstanding=0\n";

std::string stateText(const sim::SimWfp& wfp) {
  return wfp.text() + "memory outstanding=" + std::to_string(wfp.outstandingMemory()) + "\n";
}

std::string executablePath() {
  WindowsCurrentProcess process;
  Result<std::string> path = process.executablePath();
  return path ? *path : "";
}

SetUpRun simulatedRun(const Fault& fault) {
  SimFaults faults;
  if (!fault.function.empty()) faults.inject(fault.function, fault.nth, fault.code);
  sim::SimWfp wfp(faults);
  SetUpRun run;
  sim::WfpCallRecord record(wfp, [&](const std::string& line) { run.calls.push_back(line); });
  sim::SimGuids guids(faults);
  sim::SimCurrentProcess process(executablePath(), faults);
  {
    firewall::Firewall tunnelFirewall(record, guids, process);
    run.error = tunnelFirewall.EnableFirewall().message();
    run.afterEnable = stateText(wfp);
    tunnelFirewall.DisableFirewall();
    run.afterDisable = stateText(wfp);
  }
  wfp.endProcess();
  run.afterEnd = stateText(wfp);
  return run;
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> fileLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class DoubleFiles {
 public:
  explicit DoubleFiles(const Fault& fault) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    record_ = folder / "fwpuclnt_double_record.txt";
    state_ = folder / "fwpuclnt_double_state.txt";
    std::filesystem::remove(record_);
    std::filesystem::remove(state_);
    SetEnvironmentVariableW(fwpuclnt_double::kRecordVariable, record_.wstring().c_str());
    SetEnvironmentVariableW(fwpuclnt_double::kStateVariable, state_.wstring().c_str());
    SetEnvironmentVariableW(fwpuclnt_double::kFaultsVariable, wideText(fault.text()).c_str());
  }
  std::string state() const { return fileText(state_); }
  std::vector<std::string> calls() const { return fileLines(record_); }

 private:
  std::filesystem::path record_;
  std::filesystem::path state_;
};

// The backend loads the stand-in on its first call and unloads it when it goes, which ends the
// stand-in's sessions as the end of the process would.
SetUpRun doubleRun(const Fault& fault) {
  DoubleFiles files(fault);
  SimFaults noFaults;
  sim::SimGuids guids(noFaults);  // the simulated run's keys
  WindowsCurrentProcess process;
  SetUpRun run;
  {
    WindowsWfp wfp;
    firewall::Firewall tunnelFirewall(wfp, guids, process);
    run.error = tunnelFirewall.EnableFirewall().message();
    run.afterEnable = files.state();
    tunnelFirewall.DisableFirewall();
    run.afterDisable = files.state();
  }
  run.afterEnd = files.state();
  run.calls = files.calls();
  return run;
}

std::string functionOf(const std::string& line) {
  return line.substr(0, line.find(' '));
}

TEST(WindowsWfpDouble, FirewallSetUpRecordsWhatTheSimulatedMachineRecords) {
  const SetUpRun simulated = simulatedRun({});
  ASSERT_EQ(simulated.error, "");
  std::vector<std::string> functions;
  for (const std::string& line : simulated.calls) functions.push_back(functionOf(line));
  EXPECT_EQ(functions, (std::vector<std::string>{
                           "FwpmEngineOpen0", "FwpmTransactionBegin0", "FwpmProviderAdd0",
                           "FwpmSubLayerAdd0", "FwpmGetAppIdFromFileName0", "FwpmFilterAdd0",
                           "FwpmFilterAdd0", "FwpmFilterAdd0", "FwpmFilterAdd0", "FwpmFreeMemory0",
                           "FwpmTransactionCommit0", "FwpmEngineClose0"}));

  const SetUpRun standIn = doubleRun({});
  EXPECT_EQ(standIn.calls, simulated.calls);
  EXPECT_EQ(standIn.error, "");
  EXPECT_EQ(standIn.afterEnable, simulated.afterEnable);
  EXPECT_NE(standIn.afterEnable.find("filter id=4 "), std::string::npos) << standIn.afterEnable;
  EXPECT_EQ(standIn.afterDisable, kNothingLeft);
  EXPECT_EQ(standIn.afterEnd, kNothingLeft);
}

TEST(WindowsWfpDouble, EveryCallFailingAtItsFirstOrSecondUseLeavesNothingBehind) {
  std::set<std::string> functions;
  for (const std::string& line : simulatedRun({}).calls) functions.insert(functionOf(line));
  functions.erase("FwpmFreeMemory0");  // it has no way to fail
  for (const std::string& function : functions) {
    for (int nth : {1, 2}) {
      const Fault fault{function, nth};
      SCOPED_TRACE(fault.text());
      const SetUpRun simulated = simulatedRun(fault);
      const SetUpRun standIn = doubleRun(fault);
      EXPECT_EQ(standIn.calls, simulated.calls);
      EXPECT_EQ(standIn.error, simulated.error);
      EXPECT_EQ(standIn.afterDisable, simulated.afterDisable);
      EXPECT_EQ(standIn.afterEnd, kNothingLeft);
      // Every call but the close belongs to the enable, whose error a first failure must reach.
      if (nth == 1 && function != "FwpmEngineClose0") {
        EXPECT_NE(simulated.error, "");
      }
      if (!standIn.error.empty()) {
        EXPECT_EQ(standIn.error.rfind("Firewall error at ", 0), 0u) << standIn.error;
        EXPECT_EQ(standIn.afterEnable, kNothingLeft);
      }
    }
  }
}

}  // namespace
}  // namespace hl
