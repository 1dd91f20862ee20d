// The kill-switch filter controller: one pass detects the interfaces, publishes changed
// addresses, loads the static filter table and starts or stops the packet filter's slots. Route
// and kill-switch changes schedule passes on one worker, at most one per 700 ms while they keep
// coming.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/wardhook/addon_log.h"
#include "app/wardhook/dual_packet_filter.h"
#include "app/wardhook/internet_interfaces.h"
#include "app/wardhook/shared_state.h"
#include "app/wardhook/static_filter_table.h"
#include "base/clock.h"
#include "platform/iphelper.h"
#include "platform/ndisapi.h"

namespace hl::wardhook {

// The machine the addon runs on.
struct controller_ports {
  IpHelper& ip_helper;
  NdisApi& ndis;
  Clock& clock;
};

// Where changed addresses go: the JavaScript callbacks, in the module.
class address_listeners {
 public:
  virtual ~address_listeners() = default;
  virtual bool registered(int slot, bool ipv6) = 0;
  // Queues the new address text to the slot's callback, if one is registered by then.
  virtual void deliver(int slot, bool ipv6, std::string text) = 0;
};

class controller {
 public:
  static constexpr std::chrono::milliseconds kPassPause{700};

  controller(controller_ports ports, shared_state& state, addon_log& log,
             address_listeners& listeners, slot_callbacks callbacks);
  // Ends the worker and removes every filter, without logging.
  ~controller();
  controller(const controller&) = delete;
  controller& operator=(const controller&) = delete;

  // One pass under filters_mutex; every failure is logged and removes all filters.
  void reinit_filters();
  // Schedules a pass on the worker when started; returns at once.
  void on_route_change();
  // The controller's half of `stop`: drops a pending change, removes all filters and ends the
  // worker (a pass it had already begun runs first and fails with "not started").
  void halt();

  // Blocks until the worker has ended or has begun a pause later than pause number `seen`;
  // returns the number of pauses begun so far. Lets tests step the worker with the clock.
  uint64_t await_worker(uint64_t seen);

 private:
  void run_pass();
  void publish_slot(int slot, const internet_interface& old, const internet_interface& fresh);
  void replace_tracker();
  void load_rules(bool vpn_active, bool kill_switch, const internet_interfaces& fresh);
  static_filter_table& table();
  void stop_all_filters();  // caller holds filters_mutex_
  void run_worker(std::stop_token stop);
  void end_worker();

  controller_ports ports_;
  shared_state& state_;
  addon_log& log_;
  address_listeners& listeners_;
  const slot_callbacks callbacks_;

  std::mutex filters_mutex_;  // held for a whole pass and for stop_all_filters; guards the
                              // detector, packet_filter_ and static_filter_table_
  interface_detector detector_;
  std::unique_ptr<dual_packet_filter> packet_filter_;
  std::unique_ptr<static_filter_table> static_filter_table_;

  std::atomic<bool> reinit_pending_{false};
  std::mutex worker_mutex_;      // guards the four fields below
  std::condition_variable worker_changed_;
  bool worker_running_ = false;  // the worker has not yet decided to end
  uint64_t pauses_ = 0;          // pauses the workers have begun
  std::jthread worker_;
};

}  // namespace hl::wardhook
