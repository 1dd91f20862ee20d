// The tests' clock, in a source of its own: a program that never makes one does not carry it.
#include "base/clock.h"

namespace hl {

SimClock::SimClock(std::chrono::milliseconds uptimeAtStart) : bootUptime_(uptimeAtStart.count()) {}

Nanos SimClock::now() const { return Nanos(now_.load()); }

std::chrono::milliseconds SimClock::uptime() const {
  return std::chrono::milliseconds(bootUptime_.load()) +
         std::chrono::duration_cast<std::chrono::milliseconds>(now());
}

void SimClock::setUptime(std::chrono::milliseconds uptime) {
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
  ++waiters_;
  const auto entry = deadlines_.insert(deadline);
  waitersChanged_.notify_all();
  cv_.wait(lock, stop, [&] { return now() >= deadline || ready(); });
  deadlines_.erase(entry);
  --waiters_;
  waitersChanged_.notify_all();
}

}  // namespace hl
