// A simulated machine with the addon on it, for the C++ tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/wardhook/addon.h"
#include "platform/sim/sim_ndisapi.h"
#include "platform/sim/sim_network.h"
#include "platform/sim/sim_owner_tables.h"

namespace hl::wardhook {

// The log as lines, readable while threads write it.
class log_capture {
 public:
  addon_log log{[this](std::string_view text) {
    std::lock_guard lock(mutex_);
    text_ += text;
    changed_.notify_all();
  }};

  // Takes everything logged since the last take, as lines.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    text_.clear();
    return lines;
  }
  std::string take_text() {
    std::lock_guard lock(mutex_);
    return std::exchange(text_, {});
  }
  // Blocks until `line` occurs `count` times in what was not taken yet.
  void await(const std::string& line, int count = 1) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return occurrences(line) >= count; });
  }

 private:
  int occurrences(const std::string& line) const {
    int n = 0;
    for (size_t at = 0; (at = text_.find(line + "\n", at)) != std::string::npos; at += line.size()) {
      if (at == 0 || text_[at - 1] == '\n') ++n;
    }
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

class recording_listeners final : public address_listeners {
 public:
  void listen(int slot, bool ipv6, bool on = true) {
    std::lock_guard lock(mutex_);
    listening_[slot * 2 + ipv6] = on;
  }
  bool registered(int slot, bool ipv6) override {
    std::lock_guard lock(mutex_);
    return listening_[slot * 2 + ipv6];
  }
  void deliver(int slot, bool ipv6, std::string text) override {
    std::lock_guard lock(mutex_);
    delivered_.push_back(std::to_string(slot) + (ipv6 ? " ip6 " : " ip ") + text);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(delivered_, {});
  }

 private:
  std::mutex mutex_;
  bool listening_[4] = {};
  std::vector<std::string> delivered_;
};

class sim_test : public ::testing::Test {
 public:
  sim_test() { network.addDefaultEthernet(); }

  // The addon, created on first use so that a test can shape the machine first.
  addon& wardhook(slot_callbacks callbacks = {}) {
    if (!addon_) {
      addon_ = std::make_unique<addon>(controller_ports{network, ndis, clock}, logs.log,
                                       listeners, std::move(callbacks));
    }
    return *addon_;
  }

  // The addon with its real packet callbacks, owners looked up in `owner_tables`.
  addon& classifying_wardhook() {
    if (!addon_) {
      addon_ = std::make_unique<addon>(controller_ports{network, ndis, clock}, logs.log,
                                       listeners, owner_tables);
    }
    return *addon_;
  }

  uint64_t ethernet_luid() { return network.adapters().front().luid; }
  uint64_t ethernet_handle() { return ndis.handleOf(ethernet_luid()); }

  // A VPN adapter holding a default route cheaper than the Ethernet adapter's.
  SimAdapter add_vpn(uint32_t type = if_type::kTunnel) {
    SimAdapter vpn;
    vpn.alias = u"hushlink";
    vpn.description = u"Wintun Userspace Tunnel";
    vpn.type = type;
    vpn.ipv4Metric = 5;
    vpn.ipv6Metric = 5;
    vpn = network.addAdapter(vpn);
    network.addAddress(vpn.luid, {*IpAddress::parseV4("10.8.0.2"), 32});
    network.addAddress(vpn.luid, {*IpAddress::parseV6("fd00::2", false), 128});
    network.addRoute({vpn.luid, 0, {*IpAddress::parseV4("0.0.0.0"), 0},
                      *IpAddress::parseV4("0.0.0.0"), 0});
    network.addRoute({vpn.luid, 0, {*IpAddress::parseV6("::", false), 0},
                      *IpAddress::parseV6("::", false), 0});
    return vpn;
  }

  // Makes a change of several rows that route-change handlers see only as a whole.
  template <class Change>
  void change(Change&& body) {
    network.holdNotifications(true);
    body();
    network.holdNotifications(false);
  }

  // Delivers the route changes raised so far and lets the worker run every pass that is due,
  // moving time on over each pause, until it ends.
  void run_worker() {
    network.awaitNotifications();
    for (;;) {
      const uint64_t now = wardhook().filters().await_worker(pauses_seen_);
      if (now == pauses_seen_) return;  // the worker ended
      pauses_seen_ = now;
      clock.advance(controller::kPassPause);
    }
  }

  std::vector<std::string> rule_texts() {
    std::vector<std::string> texts;
    for (const StaticFilter& rule : ndis.filterTable().value_or(std::vector<StaticFilter>{})) {
      texts.push_back(staticFilterText(rule));
    }
    return texts;
  }

  SimNetwork network;
  SimNdis ndis{network};
  SimClock clock;
  SimOwnerTables owner_tables;
  log_capture logs;
  recording_listeners listeners;
  std::unique_ptr<addon> addon_;
  uint64_t pauses_seen_ = 0;
};

}  // namespace hl::wardhook
