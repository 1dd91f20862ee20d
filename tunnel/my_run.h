// One run of a tunnel program: the start steps, the final wait, the teardown and the signal task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/doorbell.h"
#include "base/log.h"
#include "base/queue.h"
#include "engine/tun_device.h"
#include "engine/runtime/tunnel_engine.h"
#include "tunnel/addressconfig.h"
#include "tunnel/control_pipe.h"
#include "tunnel/firewall/blocker.h"
#include "tunnel/interface_watcher.h"
#include "tunnel/pitfalls.h"
#include "tunnel/ports.h"
#include "tunnel/scriptrunner.h"
#include "tunnel/service_error.h"
#include "tunnel/wireguard_driver.h"
#include "tunnelconf/resolve.h"

namespace hl {

// The stages that later parts of the runner provide; each may be left empty, and the run then
// calls nothing in its place.
struct RunStages {
  // Creates the interface watcher; its queues ring `doorbell` when they receive.
  std::function<Result<std::unique_ptr<InterfaceWatcher>>(Doorbell& doorbell)> watchInterface;
  // Runs a hook command (empty commands included) for the tunnel.
  std::function<Error(const std::string& command, const std::string& tunnelName)> runScript;
  std::function<Error()> enableFirewall;
  // hushlink: the control pipe's security descriptor for the configuration file at `path`.
  std::function<Result<std::string>(std::string_view path)> controlPipeDescriptor;
};

class TunnelRun {
 public:
  // `exitProcess` ends the process after a signal's teardown.
  TunnelRun(Variant variant, TunnelPorts& ports, Log& log, RunStages stages,
            std::function<void(int status)> exitProcess);
  // Stops and joins the run's tasks.
  ~TunnelRun();
  TunnelRun(const TunnelRun&) = delete;
  TunnelRun& operator=(const TunnelRun&) = delete;

  // Runs the tunnel that the file at `path` describes; returns after the teardown.
  void MyRun(std::string_view path);

 private:
  // What the run builds and the teardown takes apart; guarded by stepMutex_.
  struct RunState {
    std::optional<TunnelConfig> configuration;
    Error error;
    ServiceError serviceError = 0;
    std::unique_ptr<InterfaceWatcher> watcher;
    std::unique_ptr<engine::TunDevice> tun;
    std::unique_ptr<engine::TunnelEngine> device;
    std::unique_ptr<ControlListener> listener;
    std::unique_ptr<WireGuardAdapter> adapter;
  };

  bool loadConfiguration(std::string_view path);
  void runHushlink(std::string_view path);
  void runCorelink();
  // The steps of runHushlink and runCorelink that take more than a few lines.
  bool watchInterface(FailedStep step);
  bool createTunDevice();
  bool enableFirewall();
  bool dropPrivilegesStep();
  bool setEngineConfiguration(const std::string& uapiText, const std::string& descriptor);
  void bringPeersUp();
  // The engine's verbose and error messages go to the log.
  engine::EngineLogger engineLogger();
  bool createWireGuardAdapter(uint64_t& luid);
  void finalWaitHushlink();
  void finalWaitCorelink();
  void recordWatcherError(const InterfaceWatcherError& event);

  // Runs the start steps in order, each with stepMutex_ held; false when one failed or a
  // teardown began (the start then ends).
  bool runSteps(std::span<const std::function<bool()>> steps);
  // Records the failure of `step` unless `error` is empty; true when the run goes on.
  bool check(Error error, FailedStep step);
  bool beginStep();
  void endStep();
  Error runScript(const std::string& command);
  void logStart(const std::string& startingLine);
  // The real stages for those the caller left empty.
  void completeStages();

  // Keeps further start steps from beginning and cancels the waits of the step in progress.
  void stopStarting();
  // Runs the teardown once; a second caller waits until the first has finished.
  void teardown();
  void teardownSteps();
  void signalLoop(std::stop_token stop);
  void acceptLoop(std::stop_token stop);

  const Variant variant_;
  TunnelPorts& ports_;
  Log& log_;
  RunStages stages_;
  std::function<void(int)> exitProcess_;
  engine::WintunLibrary wintun_;
  WireGuardDriver wireguard_;
  std::stop_source stopWaits_;  // asked to stop when a teardown begins
  BootTimeStart bootTimeStart_;
  EndpointResolver resolver_;
  ScriptRunner scripts_;
  AddressConfigurator addresses_;
  firewall::Firewall firewall_;
  PitfallChecks pitfalls_;  // corelink: joins its background checks when the run goes

  std::mutex stepMutex_;  // held by the main task during a step and by the teardown
  RunState state_;
  std::atomic<bool> tearingDown_{false};
  std::atomic<bool> deviceClosed_{false};
  Doorbell doorbell_;  // rings on watcher events, the device closing and a teardown beginning
  std::once_flag teardownOnce_;

  BoundedQueue<ConsoleSignal> signals_{1};
  SignalRegistration signalRegistration_;  // goes before the queue it delivers to
  std::jthread acceptTask_;
  std::jthread signalTask_;  // last: joined first
};

}  // namespace hl
