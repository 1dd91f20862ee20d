#include "app/wardhook/controller.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/format.h"

#include "app/wardhook/sim_fixture.h"

namespace hl::wardhook {
namespace {

// The rules of the four filter states, numbered as the controller adds them.
std::string numbered_rule(int n, const std::string& tunnel, const std::string& uplink) {
  static const std::map<int, std::string> kRules = {
      {1, "T ipv4 proto 6 out redirect"},
      {2, "T ipv4 proto 17 out redirect"},
      {3, "T ipv6 proto 6 out redirect"},
      {4, "T ipv6 proto 17 out redirect"},
      {5, "U ipv4 dst 10.0.0.0/255.0.0.0 out pass"},
      {6, "U ipv4 dst 169.254.0.0/255.255.0.0 out pass"},
      {7, "U ipv4 dst 172.16.0.0/255.240.0.0 out pass"},
      {8, "U ipv4 dst 192.168.0.0/255.255.0.0 out pass"},
      {9, "U ipv6 dst fc00::/fe00:: out pass"},
      {10, "U ipv6 dst fe80::/ffc0:: out pass"},
      {11, "U ipv4 proto 6 out redirect"},
      {12, "U ipv4 proto 17 out redirect"},
      {13, "U ipv6 proto 6 out redirect"},
      {14, "U ipv6 proto 17 out redirect"},
      {15, "U ipv4 proto 1 out pass"},
      {16, "U ipv4 proto 58 out pass"},
      {17, "U ipv6 proto 1 out pass"},
      {18, "U ipv6 proto 58 out pass"},
      {19, "U ether 0800 out drop"},
      {20, "U ether 86DD out drop"},
      {21, "U ipv4 src 10.0.0.0/255.0.0.0 in pass"},
      {22, "U ipv4 src 169.254.0.0/255.255.0.0 in pass"},
      {23, "U ipv4 src 172.16.0.0/255.240.0.0 in pass"},
      {24, "U ipv4 src 192.168.0.0/255.255.0.0 in pass"},
      {25, "U ipv6 src fc00::/fe00:: in pass"},
      {26, "U ipv6 src fe80::/ffc0:: in pass"},
      {27, "U ipv4 proto 6 in redirect"},
      {28, "U ipv4 proto 17 in redirect"},
      {29, "U ipv6 proto 6 in redirect"},
      {30, "U ipv6 proto 17 in redirect"},
      // Link-local multicast, right behind the local networks; tagged frames, behind the drops.
      {31, "U ipv4 dst 224.0.0.0/255.255.255.0 out pass"},
      {32, "U ipv6 dst ff02::/ffff:: out pass"},
      {33, "U ether 8100 out redirect"},
      {34, "U ether 88A8 out redirect"},
      {35, "U ether 9100 out redirect"},
  };
  const std::string& rule = kRules.at(n);
  return "adapter " + (rule[0] == 'T' ? tunnel : uplink) + rule.substr(1);
}

// Both ends of a range count, and the ranges are joined in the order given, so a comparison checks
// the order of the loaded rules too. {{1, 4}, {21, 30}} gives 4 + 10 rules and the final one, 15
// texts; no ranges give the final rule alone.
std::vector<std::string> rules_numbered(const std::vector<std::pair<int, int>>& ranges,
                                        const std::string& tunnel, const std::string& uplink) {
  std::vector<std::string> rules;
  for (auto [first, last] : ranges) {
    for (int n = first; n <= last; ++n) rules.push_back(numbered_rule(n, tunnel, uplink));
  }
  rules.push_back("both pass");  // the kit's final rule
  return rules;
}

// Lines of the log that are events rather than parts of the detection report.
std::vector<std::string> events(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (!line.empty() && line[0] != ' ') out.push_back(line);
  }
  return out;
}

// The events of the first pass in `lines`. A change of several rows may cost one more pass,
// which must then find nothing changed; `unneeded` is a slot such a pass logs as stopped.
std::vector<std::string> first_pass(const std::vector<std::string>& lines,
                                    const char* unneeded = "") {
  std::vector<std::string> first;
  int passes = 0;
  for (const std::string& line : events(lines)) {
    // Counted before the check below, so the line that opens a second pass is itself held to the
    // allowed set, while lines ahead of the first pass are kept.
    if (line == "update_internet_interfaces") ++passes;
    if (passes < 2) {
      first.push_back(line);
      continue;
    }
    // A pass logs start_filter even for a slot that is already running, so these lines are no sign
    // of a change; a stop_filter line is.
    static const std::set<std::string> kUnchanged = {
        "update_internet_interfaces", "no interfaces changes", "start_filter 0", "start_filter 1"};
    EXPECT_TRUE(kUnchanged.contains(line) || line == unneeded) << line;
  }
  return first;
}

struct state_case {
  const char* name;
  bool kill_switch;
  bool vpn;
  std::vector<std::string> pass_events;  // after "update_internet_interfaces"
  std::vector<std::pair<int, int>> rules;
  uint32_t tunnel_mode, uplink_mode;
};

class filter_states : public sim_test, public ::testing::WithParamInterface<state_case> {};

TEST_P(filter_states, FirstPassLoadsTheRulesAndStartsTheNeededSlots) {
  const state_case& c = GetParam();
  // The adapter must exist before start, whose own pass is the one under test. Without a VPN the
  // handle is 0, and mode 0 is expected for it.
  const uint64_t tunnel = c.vpn ? ndis.handleOf(add_vpn().luid) : 0;
  wardhook().set_kill_switch(c.kill_switch);
  logs.take();
  wardhook().start();

  std::vector<std::string> expected = {"stop", "stop_all_filters", "start",
                                       "update_internet_interfaces"};
  expected.insert(expected.end(), c.pass_events.begin(), c.pass_events.end());
  EXPECT_EQ(events(logs.take()), expected);
  const std::string t = pointerText(tunnel), u = pointerText(ethernet_handle());
  EXPECT_EQ(rule_texts(), rules_numbered(c.rules, t, u));
  EXPECT_EQ(ndis.adapterMode(tunnel), c.tunnel_mode);
  EXPECT_EQ(ndis.adapterMode(ethernet_handle()), c.uplink_mode);
  // In all four states the uplink is filtered whenever a slot runs, so its mode tells whether a
  // tracker is due.
  EXPECT_EQ(wardhook().state().tracker.load() != nullptr, c.uplink_mode != 0);
}

constexpr uint32_t kFiltering = kModeSentTunnel | kModeRecvTunnel;

INSTANTIATE_TEST_SUITE_P(
    controller, filter_states,
    ::testing::Values(
        state_case{"KillSwitchOffNoVpn", false, false,
                   {"reinit_filters failed: no need to start filters", "stop_all_filters"},
                   {},
                   0,
                   0},
        state_case{"KillSwitchOnNoVpn", true, false,
                   {"stop_filter 0", "stop_filter 1", "start_filter 1"},
                   {{5, 10}, {31, 32}, {11, 20}, {33, 35}},
                   0,
                   kFiltering},
        state_case{"VpnKillSwitchOff", false, true,
                   {"stop_filter 0", "stop_filter 1", "start_filter 0", "start_filter 1"},
                   {{1, 4}, {21, 30}},
                   kFiltering,
                   kFiltering},
        state_case{"VpnKillSwitchOn", true, true,
                   {"stop_filter 0", "stop_filter 1", "start_filter 0", "start_filter 1"},
                   {{1, 10}, {31, 32}, {11, 20}, {33, 35}, {21, 30}},
                   kFiltering,
                   kFiltering}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(sim_test, KillSwitchChangeRunsOnePassAndKeepsTheRunningSlots) {
  add_vpn();
  wardhook().start();
  const auto tracker = wardhook().state().tracker.load().get();
  logs.take();

  wardhook().set_kill_switch(true);
  run_worker();
  EXPECT_EQ(events(logs.take()),
            (std::vector<std::string>{"set kill_switch 1", "update_internet_interfaces",
                                      "no interfaces changes", "start_filter 0",
                                      "start_filter 1"}));
  EXPECT_EQ(rule_texts().size(), 36u);
  EXPECT_EQ(wardhook().state().tracker.load().get(), tracker);
}

// Without a VPN slot 0 carries the uplink's addresses and only slot 1 is started. The new adapter
// changes slot 0 alone, so just that slot is stopped, and this one stop is enough to replace the
// tracker although slot 1 goes on running.
TEST_F(sim_test, TrackerIsReplacedWhenASlotStops) {
  wardhook().set_kill_switch(true);
  wardhook().start();
  const auto tracker = wardhook().state().tracker.load().get();
  logs.take();

  uint64_t tunnel = 0;
  change([&] { tunnel = ndis.handleOf(add_vpn().luid); });
  run_worker();
  EXPECT_EQ(first_pass(logs.take()),
            (std::vector<std::string>{"update_internet_interfaces", "stop_filter 0",
                                      "start_filter 0", "start_filter 1"}));
  EXPECT_NE(wardhook().state().tracker.load().get(), tracker);
  EXPECT_EQ(ndis.adapterMode(tunnel), kFiltering);
  EXPECT_EQ(ndis.adapterMode(ethernet_handle()), kFiltering);
}

// Losing the IPv4 default route makes the detection fail. Even with the kill switch on, a failed
// pass leaves nothing behind but the final pass rule: no adapter mode and no tracker.
TEST_F(sim_test, FailedPassRemovesEveryFilter) {
  wardhook().set_kill_switch(true);
  wardhook().start();
  ASSERT_EQ(ndis.adapterMode(ethernet_handle()), kFiltering);
  logs.take();

  network.removeRoute(ethernet_luid(), {*IpAddress::parseV4("0.0.0.0"), 0});
  run_worker();
  EXPECT_EQ(events(logs.take()),
            (std::vector<std::string>{
                "update_internet_interfaces",
                "reinit_filters failed: GetBestInterfaceEx failed: Element not found.",
                "stop_all_filters"}));
  EXPECT_EQ(rule_texts(), std::vector<std::string>{"both pass"});
  EXPECT_EQ(ndis.adapterMode(ethernet_handle()), 0u);
  EXPECT_EQ(wardhook().state().tracker.load(), nullptr);
}

TEST_F(sim_test, StartFilterFailureFailsThePass) {
  wardhook().set_kill_switch(true);
  ndis.faults().inject("SetAdapterMode", 1, win::kGenFailure);
  wardhook().start();
  const auto lines = events(logs.take());
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"start_filter 1", "reinit_filters failed: start_filter 1 failed",
                                      "stop_all_filters"}));
  EXPECT_EQ(ndis.adapterMode(ethernet_handle()), 0u);
}

TEST_F(sim_test, TableThatCannotBeCreatedFailsThePass) {
  wardhook().set_kill_switch(true);
  // The table is first wanted by the teardown inside start, then by the pass (after the
  // detection and the packet filter opened the driver).
  ndis.faults().inject("OpenDriver", 1, win::kFileNotFound);
  // The count runs over all openings: 1 is the teardown's, 2 the detection's, 3 the packet
  // filter's and 4 the table's in the pass. If a step opens the driver once more or once less,
  // this number has to move with it.
  ndis.faults().inject("OpenDriver", 4, win::kFileNotFound);
  wardhook().start();
  const auto lines = events(logs.take());
  EXPECT_EQ(lines[lines.size() - 2],
            "reinit_filters failed: Windows Packet Filter driver is not available!");
}

TEST_F(sim_test, RemovedVpnAdapterStopsItsSlot) {
  const SimAdapter vpn = add_vpn();
  const uint64_t tunnel = ndis.handleOf(vpn.luid);
  wardhook().set_kill_switch(true);
  wardhook().start();
  logs.take();

  // The kit notices first; the route change that follows reaches the controller afterwards.
  network.holdNotifications(true);
  network.removeAdapter(vpn.luid);
  logs.await("[dual_packet_filter] : hushlink : removed. Stopping filter!");
  network.holdNotifications(false);
  run_worker();
  std::vector<std::string> lines = logs.take();
  const std::string removed = "[dual_packet_filter] : hushlink : removed. Stopping filter!";
  EXPECT_EQ(std::erase(lines, removed), 1u);
  EXPECT_EQ(first_pass(lines, "stop_filter 0"),
            (std::vector<std::string>{"update_internet_interfaces", "stop_filter 0",
                                      "start_filter 1"}));
  EXPECT_EQ(ndis.adapterMode(tunnel), 0u);
  EXPECT_EQ(ndis.adapterMode(ethernet_handle()), kFiltering);
  EXPECT_EQ(rule_texts().size(), 22u);  // the kill switch's 21 rules and the final one
}

// Listeners are registered before start because the pass that finds a change also hands it out.
// Slot 1 has no IPv6 listener, so nothing is delivered for that address.
TEST_F(sim_test, ChangedAddressesReachTheCallbacksInSlotOrder) {
  listeners.listen(0, false);
  listeners.listen(0, true);
  listeners.listen(1, false);
  wardhook().start();  // kill switch off, no VPN: the pass fails, the callbacks still fire
  EXPECT_EQ(listeners.take(), (std::vector<std::string>{"0 ip 192.168.1.10",
                                                        "0 ip6 2001:db8:1::10",
                                                        "1 ip 192.168.1.10"}));
  const auto lines = events(logs.take());
  // Events 0 to 3 are stop, stop_all_filters, start and update_internet_interfaces, so the address
  // lines are 4 to 6. An address not detected before is logged as ::.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.begin() + 7),
            (std::vector<std::string>{"ip changed 0 :: -> 192.168.1.10",
                                      "ip6 changed 0 :: -> 2001:db8:1::10",
                                      "ip changed 1 :: -> 192.168.1.10"}));

  change([&] { add_vpn(); });
  run_worker();
  EXPECT_EQ(listeners.take(),
            (std::vector<std::string>{"0 ip 10.8.0.2", "0 ip6 fd00::2"}));
  EXPECT_EQ(wardhook().address_text(0, false), "10.8.0.2");
  EXPECT_EQ(wardhook().address_text(1, true), "2001:db8:1::10");
}

// Unlike a set address, an unset one is delivered again although it is the same as before: two
// passes, one in start and one for the kill switch, give two deliveries.
TEST_F(sim_test, UnsetIpv6AddressIsReportedByEveryPass) {
  network.removeRoute(ethernet_luid(), {*IpAddress::parseV6("::", false), 0});
  listeners.listen(1, true);
  wardhook().start();
  wardhook().set_kill_switch(true);
  run_worker();
  EXPECT_EQ(listeners.take(), (std::vector<std::string>{"1 ip6 ::", "1 ip6 ::"}));
}

// Nothing here moves the clock on, so the worker is still in its pause when the route change
// arrives. Another pass would begin another pause and raise the count; getting the same count back
// therefore means that the worker has ended.
TEST_F(sim_test, StopDuringThePauseEndsTheWorkerWithoutAnotherPass) {
  wardhook().start();
  wardhook().set_kill_switch(true);
  const uint64_t pauses = wardhook().filters().await_worker(0);
  ASSERT_EQ(pauses, 1u);  // the pass ran and the worker sleeps
  network.addRoute({ethernet_luid(), 0, {*IpAddress::parseV4("203.0.113.0"), 24},
                    *IpAddress::parseV4("192.168.1.1"), 0});
  network.awaitNotifications();  // a change is pending behind the pause
  logs.take();

  wardhook().stop();
  EXPECT_EQ(wardhook().filters().await_worker(pauses), pauses);  // ended, no pass since
  EXPECT_EQ(events(logs.take()), (std::vector<std::string>{"stop", "stop_all_filters"}));
}

// A pending change is a single flag rather than a queue, so changes that arrive together are
// covered by one pass, and those that arrive during it or its pause by one more.
TEST_F(sim_test, RouteChangesDuringThePauseCostOneMorePass) {
  wardhook().set_kill_switch(true);
  wardhook().start();
  logs.take();
  for (int i = 0; i < 5; ++i) {
    network.addRoute({ethernet_luid(), 0, {*IpAddress::parseV4("203.0.113.0"), 24},
                      *IpAddress::parseV4("192.168.1.1"), 0});
  }
  run_worker();
  const auto lines = events(logs.take());
  const auto passes = std::count(lines.begin(), lines.end(), "update_internet_interfaces");
  EXPECT_GE(passes, 1);
  EXPECT_LE(passes, 2);  // one at once, at most one more after the pause
}

}  // namespace
}  // namespace hl::wardhook
