/*
 * Detects the two interfaces, decides which filter slots must run, and brings filters, driver
 * rules and connection tracker in line in one pass. A pass runs under filters_mutex_, either on
 * the thread that calls reinit_filters() or on a worker that on_route_change() starts. A pass that
 * throws ends in stop_all_filters(), which is also how a pass that needs no filter finishes. The
 * worker takes both mutexes at times, so end_worker() must be called with neither held.
 */
#include "app/wardhook/controller.h"

#include <stdexcept>

#include "app/wardhook/filter_rules.h"
#include "base/task.h"

namespace hl::wardhook {
namespace {

// The expiry thread is joined here, under filters_mutex; packet threads may still hold the
// tables until their next packet, and the last of them frees them.
void retire(std::shared_ptr<connection_tracker> old) {
  if (old) old->stop();
}

}  // namespace

controller::controller(controller_ports ports, shared_state& state, addon_log& log,
                       address_listeners& listeners, slot_callbacks callbacks)
    : ports_(ports),
      state_(state),
      log_(log),
      listeners_(listeners),
      callbacks_(std::move(callbacks)),
      detector_(ports.ip_helper, ports.ndis, log) {}

controller::~controller() {
  // The worker goes first, since its passes could rebuild what the next lines tear down.
  end_worker();
  std::lock_guard lock(filters_mutex_);
  packet_filter_.reset();
  retire(state_.tracker.exchange(nullptr));
}

void controller::reinit_filters() {
  std::lock_guard lock(filters_mutex_);
  try {
    run_pass();
    return;
  } catch (const std::exception& e) {
    log_.line(std::string("reinit_filters failed: ") + e.what());
  } catch (...) {
    log_.line("reinit_filters failed: unknown exception");
  }
  stop_all_filters();
}

void controller::run_pass() {
  if (!state_.started) throw std::runtime_error("not started");
  const internet_interfaces fresh = detector_.update_internet_interfaces();
  const std::shared_ptr<const internet_interfaces> old = state_.interfaces.load();
  const bool kill_switch = state_.kill_switch;
  const bool vpn_active = fresh[0].adapter_handle != fresh[1].adapter_handle;
  // Slot 0 is filtered only while the two adapters differ; slot 1 also for the kill switch alone,
  // which gives {false, true}.
  const std::array<bool, 2> need = {vpn_active, vpn_active || kill_switch};
  std::array<bool, 2> stop{};
  for (int slot : {0, 1}) {
    publish_slot(slot, (*old)[slot], fresh[slot]);
    // A running slot is kept only if it is still needed and its adapter is unchanged. With the
    // kill switch alone stop[0] is true, so that pass also replaces the tracker.
    stop[slot] = !(need[slot] && fresh[slot].adapter_handle == (*old)[slot].adapter_handle);
  }
  // Stored before the throw below, so the next pass compares against these addresses even when no
  // filter is needed.
  state_.interfaces.exchange(std::make_shared<const internet_interfaces>(fresh));
  if (!need[0] && !need[1]) throw std::runtime_error("no need to start filters");

  for (int slot : {0, 1}) {
    if (!stop[slot]) continue;
    log_.line("stop_filter " + std::to_string(slot));
    if (packet_filter_) packet_filter_->stop_filter(slot);
  }
  if (!packet_filter_) {
    packet_filter_ = std::make_unique<dual_packet_filter>(ports_.ndis, log_, callbacks_);
  }
  if (!state_.tracker.load() || stop[0] || stop[1]) replace_tracker();
  load_rules(vpn_active, kill_switch, fresh);
  for (int slot : {0, 1}) {
    if (!need[slot]) continue;
    log_.line("start_filter " + std::to_string(slot));
    if (!packet_filter_->start_filter(fresh[slot].adapter_handle, slot)) {
      // The throw makes reinit_filters() take down both slots, so one slot is not left running
      // alone.
      throw std::runtime_error("start_filter " + std::to_string(slot) + " failed");
    }
  }
}

void controller::publish_slot(int slot, const internet_interface& old,
                              const internet_interface& fresh) {
  const std::string number = std::to_string(slot);
  if (listeners_.registered(slot, false) && !same_address(fresh.address, old.address)) {
    log_.line("ip changed " + number + " " + format_address(old.address) + " -> " +
              format_address(fresh.address));
    listeners_.deliver(slot, false, format_address(fresh.address));
  }
  // Two unset addresses do not count as the same, so a slot that stays without an IPv6 address
  // reports "::" again on each pass.
  if (listeners_.registered(slot, true) && !same_address(fresh.address6, old.address6)) {
    log_.line("ip6 changed " + number + " " + format_address(old.address6) + " -> " +
              format_address(fresh.address6));
    listeners_.deliver(slot, true, format_address(fresh.address6));
  }
}

void controller::replace_tracker() {
  // Built before the swap, so a failed thread start leaves the current tracker for
  // stop_all_filters() to retire.
  auto fresh = std::make_shared<connection_tracker>(ports_.clock);
  retire(state_.tracker.exchange(std::move(fresh)));
}

void controller::load_rules(bool vpn_active, bool kill_switch, const internet_interfaces& fresh) {
  static_filter_table& rules = table();
  rules.clear();
  for (const StaticFilter& rule :
       kill_switch_rules(vpn_active, kill_switch, fresh[0].adapter_handle,
                         fresh[1].adapter_handle)) {
    rules.add(rule);
  }
  (void)rules.apply();  // the kit reports nothing useful when the driver refuses the table
}

static_filter_table& controller::table() {
  if (!static_filter_table_) static_filter_table_ = std::make_unique<static_filter_table>(ports_.ndis);
  return *static_filter_table_;
}

// Needs filters_mutex_ held. An exception from the driver table is swallowed so that the tracker
// is still retired.
void controller::stop_all_filters() {
  log_.line("stop_all_filters");
  packet_filter_.reset();
  try {
    static_filter_table& rules = table();
    rules.clear();
    (void)rules.apply();
  } catch (...) {
    // No driver, no table to empty.
  }
  retire(state_.tracker.exchange(nullptr));
}

void controller::on_route_change() {
  if (!state_.started) return;
  // Set before worker_running_ is read, so a running worker cannot miss it. Several changes during
  // one pass or pause add a single further pass.
  reinit_pending_ = true;
  std::lock_guard lock(worker_mutex_);
  if (worker_running_) return;  // it looks at the flag again before it ends
  // Joining under worker_mutex_ cannot deadlock: a worker clears worker_running_ as its last step
  // under that lock and does not take it again.
  if (worker_.joinable()) worker_.join();  // a worker that has decided to end
  try {
    worker_ = startTask("reinit worker", [this](std::stop_token stop) { run_worker(stop); });
    worker_running_ = true;
  } catch (const std::exception& e) {
    log_.line(std::string("reinit_filters failed: ") + e.what());
  }
}

void controller::run_worker(std::stop_token stop) {
  for (;;) {
    while (!stop.stop_requested() && reinit_pending_.exchange(false)) {
      reinit_filters();
      // The deadline is fixed before the pause is announced, so time moved on by whoever saw
      // the announcement counts toward it.
      const Nanos until = ports_.clock.now() + kPassPause;
      {
        std::lock_guard lock(worker_mutex_);
        ++pauses_;
        worker_changed_.notify_all();
      }
      ports_.clock.waitUntil(until, stop, [] { return false; });
    }
    // Deciding to end under worker_mutex_ closes the gap in which a change could arrive after
    // the last look at the flag and find this worker still registered as running.
    std::lock_guard lock(worker_mutex_);
    if (stop.stop_requested() || !reinit_pending_) {
      worker_running_ = false;
      worker_changed_.notify_all();
      return;
    }
  }
}

uint64_t controller::await_worker(uint64_t seen) {
  std::unique_lock lock(worker_mutex_);
  // With seen = 3 this returns at the fourth pause, or as soon as no worker runs, since no further
  // pause would come.
  worker_changed_.wait(lock, [&] { return !worker_running_ || pauses_ > seen; });
  return pauses_;
}

void controller::halt() {
  // Drops a change still waiting. A pass already under way finishes before filters_mutex_ is free,
  // and its filters are then removed.
  reinit_pending_ = false;
  {
    std::lock_guard lock(filters_mutex_);
    stop_all_filters();
  }
  end_worker();
}

void controller::end_worker() {
  std::jthread worker;
  {
    std::lock_guard lock(worker_mutex_);
    // Moved out under the lock but joined outside it, because the worker needs worker_mutex_ to
    // announce a pause and to end.
    worker = std::move(worker_);
  }
  worker.request_stop();
  if (worker.joinable()) worker.join();
}

}  // namespace hl::wardhook
