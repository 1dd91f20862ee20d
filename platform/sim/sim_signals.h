// Console signals that a test raises.
#pragma once

#include <mutex>
#include <vector>

#include "platform/signals.h"

namespace hl {

class SimSignals final : public SignalSource {
 public:
  // Delivers the signal as the system would: dropped by a queue that is full.
  void raise(ConsoleSignal signal) {
    std::lock_guard lock(mutex_);
    for (BoundedQueue<ConsoleSignal>* queue : queues_) (void)queue->tryPush(signal);
  }

 private:
  void add(BoundedQueue<ConsoleSignal>& queue) override {
    std::lock_guard lock(mutex_);
    queues_.push_back(&queue);
  }
  void remove(BoundedQueue<ConsoleSignal>& queue) override {
    std::lock_guard lock(mutex_);
    std::erase(queues_, &queue);
  }

  std::mutex mutex_;  // guards queues_
  std::vector<BoundedQueue<ConsoleSignal>*> queues_;
};

}  // namespace hl
