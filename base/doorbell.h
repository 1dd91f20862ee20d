// Wakes a task that waits on several sources at once (queues, notifications): every source rings
// after it changes; the waiter looks at all of them, then waits for the next ring.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace hl {

class Doorbell {
 public:
  // The number of rings so far; take it before looking at the sources.
  uint64_t rings() const {
    std::lock_guard lock(mutex_);
    return rings_;
  }

  void ring() {
    std::lock_guard lock(mutex_);
    ++rings_;
    rang_.notify_all();
  }

  // Blocks until the count differs from `seen` or `stop` is requested.
  void waitPast(uint64_t seen, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    rang_.wait(lock, stop, [&] { return rings_ != seen; });
  }

 private:
  mutable std::mutex mutex_;  // guards rings_
  std::condition_variable_any rang_;
  uint64_t rings_ = 0;
};

}  // namespace hl
