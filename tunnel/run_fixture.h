// A tunnel run on a simulated machine, driven by a test: the log is captured, signals are raised
// by the test, and MyRun runs on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_signals.h"
#include "tunnel/my_run.h"

namespace hl::testing {

class RunFixture {
 public:
  // The drivers' adapters get no IP interface unless the test adds one, so that the log of a run
  // does not depend on when the watcher's notifications arrive.
  explicit RunFixture(Variant variant) : variant_(variant) {
    machine.network.setAutoIpInterfaces(false);
    dir_ = std::filesystem::temp_directory_path() /
           ("run-" + std::to_string(std::random_device{}()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
  }
  ~RunFixture() {
    if (main_.joinable()) main_.join();
    run_.reset();
    std::filesystem::remove_all(dir_);
  }

  void scenario(std::string_view line) { ASSERT_FALSE(machine.applyScenarioLine(line)) << line; }

  std::string writeConfig(const std::string& text, const std::string& file = "wg0.conf") {
    const auto path = dir_ / file;
    std::ofstream(path, std::ios::binary) << text;  // as written: a DPAPI blob holds any byte
    return path.string();
  }

  // Starts MyRun on the configuration at `path`.
  void start(const std::string& path) {
    run_ = std::make_unique<TunnelRun>(variant_, ports_, log_, stages, [this](int status) {
      std::lock_guard lock(mutex_);
      exitStatuses_.push_back(status);
      changed_.notify_all();
    });
    main_ = std::thread([this, path] {
      run_->MyRun(path);
      std::lock_guard lock(mutex_);
      returned_ = true;
      changed_.notify_all();
    });
  }

  // Blocks until MyRun has returned.
  void awaitReturn() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return returned_; });
  }

  // Waits for MyRun to return, then destroys the run.
  void endRun() {
    if (main_.joinable()) main_.join();
    run_.reset();
  }

  // Blocks until the signal task has ended the process.
  std::vector<int> awaitExit() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !exitStatuses_.empty(); });
    return exitStatuses_;
  }

  // Blocks until `line` has been logged or `stop` is requested; true when it was logged.
  bool awaitLine(const std::string& line, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    return changed_.wait(
        lock, stop, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }

  // The log so far: each line's prefix and message.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  SimMachine machine;
  SimSignals signals;
  RunStages stages;

 private:
  static inline std::atomic<int> counter_{0};
  const Variant variant_;
  std::filesystem::path dir_;
  std::mutex mutex_;  // guards lines_, exitStatuses_ and returned_
  std::condition_variable_any changed_;
  std::vector<std::string> lines_;
  std::vector<int> exitStatuses_;
  bool returned_ = false;
  Log log_{[this](const LogLine& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(line.prefix) + std::string(line.message));
    changed_.notify_all();
  }};
  TunnelPorts ports_{machine.clock,     machine.dpapi,    machine.names,   machine.service,
                     machine.registry,  machine.os,       machine.token,   signals,
                     machine.processes, machine.security, machine.network, machine.network,
                     machine.wfp,       machine.guids,    machine.process, machine.wintun,
                     machine.udp,       machine.pipes,    machine.wireguard,
                     machine.services,  machine.systemFiles, machine.systemFiles};
  std::unique_ptr<TunnelRun> run_;
  std::thread main_;
};

}  // namespace hl::testing
