// The scenario lines through which a whole program's run on the simulated machine is set up like
// a run under Wine on the doubles: the uplink's index and routes, the record of IP Helper calls,
// and the changes a test requests while the program runs.
#include "platform/sim/sim_machine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace hl {
namespace {

namespace fs = std::filesystem;

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Takes the directory name from the steady clock's tick count, so separate runs do not share a
// path. Tests declare the folder before the machine: locals are destroyed in reverse order, so the
// machine and its threads are gone before the files are removed.
struct Folder {
  Folder()
      : path(fs::temp_directory_path() /
             ("sim_machine_test_" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))) {
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  const fs::path path;
};

// Built the way addAdapter builds a LUID, type shifted by 48 bits and index by 24: type 6 at index
// 4 gives 0x0006000004000000, the value the record test expects as text.
constexpr uint64_t kUplinkLuid = (uint64_t{6} << 48) | (uint64_t{4} << 24);

TEST(SimMachineScenario, UplinkLinesPlaceTheEthernetAndItsRoutes) {
  SimMachine machine;
  // An Error is true when it holds a failure, so ASSERT_FALSE means the line was accepted.
  ASSERT_FALSE(machine.applyScenarioLine("uplink 4 ipv4-only"));
  EXPECT_TRUE(machine.network.adapter(kUplinkLuid));
  const std::string text = machine.network.text();
  EXPECT_NE(text.find("route 0.0.0.0/0 via 192.168.1.1"), std::string::npos) << text;
  EXPECT_EQ(text.find("route ::/0"), std::string::npos) << text;
  // The space after the 1 keeps the search from matching adapters 10 to 19.
  EXPECT_EQ(text.find("adapter 1 "), std::string::npos) << text;
  EXPECT_TRUE(machine.applyScenarioLine("uplink 0"));
  EXPECT_TRUE(machine.applyScenarioLine("record nothing file"));
}

TEST(SimMachineScenario, RecordedCallsAreWrittenAsTheDoubleWritesThem) {
  const Folder folder;
  SimMachine machine;
  ASSERT_FALSE(machine.applyScenarioLine("uplink 4"));
  ASSERT_FALSE(machine.applyScenarioLine("record iphlpapi " + (folder.path / "record").string()));
  ASSERT_TRUE(machine.ipConfigPort().getIpForwardTable2(kAfInet6));
  ASSERT_TRUE(machine.ipHelperPort().getIfEntry2(kUplinkLuid));
  EXPECT_FALSE(machine.ipConfigPort().createIpForwardEntry2(
      {kUplinkLuid, 0, {*IpAddress::parseV4("10.9.0.0"), 16}, *IpAddress::parseV4("0.0.0.0"), 3}));
  // The file is read while the machine is still alive, so a call must have reached it by the time
  // the call returns.
  EXPECT_EQ(fileText(folder.path / "record"),
            "GetIpForwardTable2 family=ipv6\nFreeMibTable\nGetIfEntry2 luid=0006000004000000\n"
            "CreateIpForwardEntry2 luid=0006000004000000 destination=10.9.0.0/16 "
            "next-hop=0.0.0.0 metric=3\n");
}

TEST(SimMachineScenario, RequestedChangesAreMadeWhileTheMachineRuns) {
  const Folder folder;
  SimMachine machine;
  ASSERT_FALSE(machine.applyScenarioLine("uplink 4"));
  const fs::path requests = folder.path / "requests";
  std::ofstream(requests) << "";
  ASSERT_FALSE(machine.applyScenarioLine("requests " + requests.string()));
  std::ofstream(requests, std::ios::app)
      << "link-mtu 1400\nremove-default-route ipv4\nadvance 250\n";
  // True once all three requests have taken effect. The exact 250 ms also shows that the advance
  // was made once, since a repeat would give 500.
  const auto changed = [&] {
    const std::string text = machine.network.text();
    return machine.network.getIfEntry2(kUplinkLuid)->mtu == 1400 &&
           text.find("route 0.0.0.0/0") == std::string::npos &&
           machine.clock.now() == std::chrono::milliseconds(250);
  };
  // Polls up to 100 times, 50 ms apart, so about 5 seconds pass before the test gives up on the
  // requests thread.
  for (int i = 0; i < 100 && !changed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(changed()) << machine.network.text();
  EXPECT_NE(machine.network.text().find("route ::/0"), std::string::npos);
}

}  // namespace
}  // namespace hl
