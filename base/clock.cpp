/*
 * Lets code wait on either steady time or a simulated time that moves only when told to. waitUntil
 * and sleepFor take the mutex and leave the blocking to each clock's blockUntil; wake and the
 * simulated advances notify the condition variable so that waiters test their condition again.
 */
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

SimClock::SimClock(std::chrono::milliseconds uptimeAtStart) : bootUptime_(uptimeAtStart.count()) {}

Nanos SimClock::now() const { return Nanos(now_.load()); }

std::chrono::milliseconds SimClock::uptime() const {
  return std::chrono::milliseconds(bootUptime_.load()) +
         std::chrono::duration_cast<std::chrono::milliseconds>(now());
}

void SimClock::setUptime(std::chrono::milliseconds uptime) {
  // Stores the offset that makes uptime() give this value now: at 5 s on the clock, an uptime of
  // 60 s stores 55 s.
  bootUptime_ = (uptime - std::chrono::duration_cast<std::chrono::milliseconds>(now())).count();
}

void SimClock::advance(Nanos by) {
  std::lock_guard lock(mutex_);
  now_ += by.count();
  cv_.notify_all();
}

bool SimClock::advanceToNextDeadline() {
  std::lock_guard lock(mutex_);
  if (deadlines_.empty() || *deadlines_.begin() == Nanos::max()) return false;
  const Nanos next = *deadlines_.begin();
  // A deadline already reached stays listed until its waiter wakes and erases it; time does not
  // move for it.
  if (next <= now()) return false;
  now_ = next.count();
  cv_.notify_all();
  return true;
}

void SimClock::awaitWaiters(int count) {
  std::unique_lock lock(mutex_);
  waitersChanged_.wait(lock, [&] { return waiters_ >= count; });
}

int SimClock::waiters() {
  std::lock_guard lock(mutex_);
  return waiters_;
}

void SimClock::blockUntil(std::unique_lock<std::mutex>& lock, Nanos deadline,
                          std::stop_token stop, const std::function<bool()>& ready) {
  // Registering under the lock that the wait releases means that whoever returns from awaitWaiters
  // finds this deadline listed.
  ++waiters_;
  const auto entry = deadlines_.insert(deadline);
  waitersChanged_.notify_all();
  cv_.wait(lock, stop, [&] { return now() >= deadline || ready(); });
  deadlines_.erase(entry);
  --waiters_;
  waitersChanged_.notify_all();
}

}  // namespace hl
