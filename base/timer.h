// A one-shot timer on the time port. Its action runs on the timer's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace hl {

class Timer {
 public:
  Timer(Clock& clock, std::function<void()> action);
  // Disarms the timer and joins its thread (waiting for a running action).
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer to fire once `after` from now, replacing any earlier arming.
  void reset(Nanos after);
  // Disarms the timer; true when it was armed and had not fired.
  bool stop();

 private:
  void run(std::stop_token stop);

  Clock& clock_;
  std::function<void()> action_;
  std::mutex mutex_;        // guards the three fields below
  bool armed_ = false;
  Nanos deadline_{0};
  uint64_t generation_ = 0;  // bumped by every reset and stop
  std::jthread thread_;      // last member: started after the state above exists
};

}  // namespace hl
