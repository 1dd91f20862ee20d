// The time port: a monotonic clock, waiting, and the system's uptime. Tests use SimClock and
// move time forward themselves, so nothing waits for real seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>

namespace hl {

using Nanos = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time since an arbitrary origin.
  virtual Nanos now() const = 0;
  // Time since the system started (GetTickCount64).
  virtual std::chrono::milliseconds uptime() const = 0;

  // Blocks until the monotonic time reaches `deadline`, `stop` is requested or `done()` holds.
  // `done` runs with the clock's lock held: a thread that changes what it reads calls wake().
  // Returns true when the deadline was reached.
  bool waitUntil(Nanos deadline, std::stop_token stop, const std::function<bool()>& done);
  // Blocks for `duration` unless `stop` is requested first; true when the time passed.
  bool sleepFor(Nanos duration, std::stop_token stop = {});
  // Makes every waiter look at its condition again.
  void wake();

 protected:
  // Waits on cv_ with mutex_ held in `lock` until the deadline passes or `ready()` holds.
  virtual void blockUntil(std::unique_lock<std::mutex>& lock, Nanos deadline,
                          std::stop_token stop, const std::function<bool()>& ready) = 0;

  std::mutex mutex_;
  std::condition_variable_any cv_;
};

class RealClock final : public Clock {
 public:
  Nanos now() const override;
  std::chrono::milliseconds uptime() const override;

 private:
  void blockUntil(std::unique_lock<std::mutex>& lock, Nanos deadline, std::stop_token stop,
                  const std::function<bool()>& ready) override;
};

// A clock that only moves when a test advances it.
class SimClock final : public Clock {
 public:
  explicit SimClock(std::chrono::milliseconds uptimeAtStart = std::chrono::hours(1));

  Nanos now() const override;
  std::chrono::milliseconds uptime() const override;

  // Moves time forward and wakes the waiters whose deadline has come.
  void advance(Nanos by);
  // The system has been up for `uptime` now.
  void setUptime(std::chrono::milliseconds uptime);
  // Moves time to the earliest deadline a thread waits for, if that lies ahead; true if it moved.
  bool advanceToNextDeadline();
  // Blocks (in real time) until at least `count` threads wait on this clock.
  void awaitWaiters(int count);
  int waiters();

 private:
  void blockUntil(std::unique_lock<std::mutex>& lock, Nanos deadline, std::stop_token stop,
                  const std::function<bool()>& ready) override;

  std::atomic<Nanos::rep> now_{0};    // written under mutex_ so that waiters see each step
  std::atomic<std::chrono::milliseconds::rep> bootUptime_;  // uptime when now_ was 0
  int waiters_ = 0;                   // guarded by mutex_
  std::multiset<Nanos> deadlines_;     // of the waiters; guarded by mutex_
  std::condition_variable_any waitersChanged_;
};

}  // namespace hl
