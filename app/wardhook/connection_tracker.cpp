#include "app/wardhook/connection_tracker.h"

#include <algorithm>

#include "base/task.h"

namespace hl::wardhook {
namespace {

// Removes the entries older than `limit`; an entry exactly at the limit stays.
template <class Table, class Seen>
int64_t age_out(Table& table, const Clock& clock, std::chrono::nanoseconds limit, Seen seen) {
  std::lock_guard lock(table.mutex);
  const int64_t now = clock.now().count();
  std::erase_if(table.entries, [&](const auto& entry) { return now - seen(entry.second) > limit.count(); });
  return now;
}

}  // namespace

connection_tracker::connection_tracker(Clock& clock)
    : clock_(clock),
      // The interval counts from construction, not from whenever the thread gets to run.
      expiry_(startTask("connection_tracker expiry",
                        [this, start = clock.now().count()](std::stop_token s) { expire(s, start); })) {}

connection_tracker::~connection_tracker() { stop(); }

void connection_tracker::stop() {
  expiry_.request_stop();
  if (expiry_.joinable()) expiry_.join();
}

void connection_tracker::expire(std::stop_token stop, int64_t last) {
  while (!stop.stop_requested()) {
    const Nanos now = clock_.now();
    const Nanos due = Nanos(last) + kSweepInterval;
    if (now < due) {
      // One idle step, or less when the sweep falls due sooner: a sweep is never late by a step.
      // The deadline is fixed from this reading, so time that passes before the wait begins
      // shortens it rather than being added to it.
      clock_.waitUntil(std::min<Nanos>(now + kIdleStep, due), stop, [] { return false; });
      continue;
    }
    last = sweep();
    std::lock_guard lock(sweeps_mutex_);
    ++sweeps_;
    sweeps_changed_.notify_all();
  }
}

uint64_t connection_tracker::sweeps() const {
  std::lock_guard lock(sweeps_mutex_);
  return sweeps_;
}

void connection_tracker::await_sweeps(uint64_t count) const {
  std::unique_lock lock(sweeps_mutex_);
  sweeps_changed_.wait(lock, [&] { return sweeps_ >= count; });
}

int64_t connection_tracker::sweep() {
  const auto first_seen = [](const fragment_entry& e) { return e.first_seen; };
  age_out(fragment_table, clock_, kFragmentAge, first_seen);
  age_out(fragment_table_v6, clock_, kFragmentAge, first_seen);
  age_out(route_table_v4, clock_, kRouteAge, [](int64_t last_seen) { return last_seen; });
  return age_out(route_table_v6, clock_, kRouteAge, [](int64_t last_seen) { return last_seen; });
}

}  // namespace hl::wardhook
