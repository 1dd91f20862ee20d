/*
 * One thread loops in run(), waiting on the clock for the armed deadline, or for Nanos::max()
 * while disarmed. reset() and stop() change the state and generation_ under the mutex, then wake
 * the clock, so run() abandons its old deadline and reads the new one.
 */
#include "base/timer.h"

#include <limits>

#include "base/task.h"

namespace hl {

Timer::Timer(Clock& clock, std::function<void()> action)
    : clock_(clock),
      action_(std::move(action)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

Timer::~Timer() {
  thread_.request_stop();
  clock_.wake();
  if (thread_.joinable()) thread_.join();
}

void Timer::reset(Nanos after) {
  {
    std::lock_guard lock(mutex_);
    armed_ = true;
    deadline_ = clock_.now() + after;
    ++generation_;
  }
  clock_.wake();
}

bool Timer::stop() {
  bool wasArmed;
  {
    std::lock_guard lock(mutex_);
    wasArmed = armed_;
    armed_ = false;
    ++generation_;
  }
  clock_.wake();
  return wasArmed;
}

void Timer::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    uint64_t generation;
    Nanos deadline = Nanos::max();
    {
      std::lock_guard lock(mutex_);
      generation = generation_;
      if (armed_) deadline = deadline_;
    }
    clock_.waitUntil(deadline, stop, [&] {
      std::lock_guard lock(mutex_);
      return generation_ != generation;
    });
    {
      std::lock_guard lock(mutex_);
      // A reset or stop can land between the end of the wait and this lock; the recheck lets it
      // win.
      if (stop.stop_requested() || generation_ != generation || !armed_ ||
          clock_.now() < deadline_) {
        continue;
      }
      armed_ = false;
    }
    // Called without the mutex, so the action may itself call reset() or stop().
    runGuarded("timer", action_);
  }
}

}  // namespace hl
