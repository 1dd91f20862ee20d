#include "base/clock.h"

#include "base/host_time.h"

namespace hl {

bool Clock::waitUntil(Nanos deadline, std::stop_token stop, const std::function<bool()>& done) {
  std::unique_lock lock(mutex_);
  blockUntil(lock, deadline, stop, done);
  // A wait ended early by done gives false, unless the deadline has passed by now as well.
  return !stop.stop_requested() && now() >= deadline;
}

bool Clock::sleepFor(Nanos duration, std::stop_token stop) {
  return waitUntil(now() + duration, stop, [] { return false; });
}

void Clock::wake() {
  // Without the mutex, the notification could fall between a waiter's test and its sleep and be
  // lost.
  std::lock_guard lock(mutex_);
  cv_.notify_all();
}

Nanos RealClock::now() const {
  return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
}

std::chrono::milliseconds RealClock::uptime() const { return systemUptime(); }

void RealClock::blockUntil(std::unique_lock<std::mutex>& lock, Nanos deadline,
                           std::stop_token stop, const std::function<bool()>& ready) {
  // The largest value means no deadline: only ready or a stop ends this wait.
  if (deadline == Nanos::max()) {
    cv_.wait(lock, stop, ready);
    return;
  }
  const auto until = std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline));
  cv_.wait_until(lock, stop, until, ready);
}

}  // namespace hl
