// Console signals as POSIX signals: SIGINT is the interrupt, SIGTERM the terminate.
#pragma once

#include <mutex>
#include <thread>
#include <vector>

#include "platform/signals.h"

namespace hl {

class PosixSignals final : public SignalSource {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, so construct this before any other thread
  // starts (they inherit the mask); a task of its own then waits for them.
  PosixSignals();
  ~PosixSignals() override;
  PosixSignals(const PosixSignals&) = delete;
  PosixSignals& operator=(const PosixSignals&) = delete;

 private:
  void add(BoundedQueue<ConsoleSignal>& queue) override;
  void remove(BoundedQueue<ConsoleSignal>& queue) override;
  void waitLoop(std::stop_token stop);

  std::mutex mutex_;  // guards queues_
  std::vector<BoundedQueue<ConsoleSignal>*> queues_;
  std::jthread waiter_;
};

}  // namespace hl
