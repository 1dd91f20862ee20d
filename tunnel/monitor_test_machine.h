// A small simulated machine for the monitor tests: the default Ethernet adapter (index 1), the
// tunnel adapter with its own default routes, a socket binder that records what it is asked, and
// a captured log.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "platform/sim/sim_network.h"
#include "tunnel/defaultroutemonitor.h"

namespace hl::testing {

class RecordingBinder final : public SocketBinder {
 public:
  Error bindToInterface(IpFamily family, uint32_t index, bool blackhole) override {
    std::lock_guard lock(mutex_);
    bindings_.push_back(std::string(family == IpFamily::kV4 ? "v4 " : "v6 ") +
                        std::to_string(index) + (blackhole ? " blackhole" : ""));
    changed_.notify_all();
    return {};
  }
  std::vector<std::string> bindings() {
    std::lock_guard lock(mutex_);
    return bindings_;
  }
  // Blocks until the latest binding is `text`.
  void awaitLast(const std::string& text) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !bindings_.empty() && bindings_.back() == text; });
  }
  // Blocks until at least `count` bindings were made.
  void awaitCount(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return bindings_.size() >= count; });
  }

 private:
  std::mutex mutex_;  // guards bindings_
  std::condition_variable changed_;
  std::vector<std::string> bindings_;
};

struct MonitorMachine {
  MonitorMachine() {
    network.addDefaultEthernet();
    ethernet = network.adapters().front().luid;
    SimAdapter tunnel;
    tunnel.alias = u"wg0";
    tunnel.type = if_type::kPropVirtual;
    tunnel.ipv4Metric = tunnel.ipv6Metric = 0;
    tunnel.mtu = 65535;
    ourLuid = network.addAdapter(tunnel).luid;
    network.addIpInterface(ourLuid, kAfInet);
    network.addIpInterface(ourLuid, kAfInet6);
    network.addRoute({ourLuid, 0, v4Default(), {}, 0});
    network.addRoute({ourLuid, 0, v6Default(), IpAddress::v6({}), 0});
    network.awaitNotifications();
  }

  // Another adapter with IP interfaces of both families and the given interface metric.
  SimAdapter addAdapter(const char16_t* alias, uint32_t metric, uint32_t mtu = 1500) {
    SimAdapter adapter;
    adapter.alias = alias;
    adapter.ipv4Metric = adapter.ipv6Metric = metric;
    adapter.mtu = mtu;
    adapter = network.addAdapter(adapter);
    network.addIpInterface(adapter.luid, kAfInet);
    network.addIpInterface(adapter.luid, kAfInet6);
    return adapter;
  }

  static IpPrefix v4Default() { return {*IpAddress::parseV4("0.0.0.0"), 0}; }
  static IpPrefix v6Default() { return {*IpAddress::parseV6("::", false), 0}; }
  static IpPrefix defaultOf(uint16_t family) { return family == kAfInet ? v4Default() : v6Default(); }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    return logged;
  }

  SimClock clock;
  SimNetwork network;
  std::mutex mutex;  // guards logged
  std::vector<std::string> logged;
  Log log{[this](const LogLine& line) {
    std::lock_guard lock(mutex);
    logged.emplace_back(line.message);
  }};
  MonitorPorts ports{network, network, clock, log};
  uint64_t ethernet = 0;
  uint64_t ourLuid = 0;
};

}  // namespace hl::testing
