// Console signals as POSIX signals: SIGINT is the interrupt, SIGTERM the terminate.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/linux/unique_fd.h"
#include "platform/signals.h"

namespace hl {

class PosixSignals final : public SignalSource {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, so call this before any other thread starts
  // (they inherit the mask); a task of its own then sleeps until one comes.
  static Result<std::unique_ptr<PosixSignals>> create();
  ~PosixSignals() override;
  PosixSignals(const PosixSignals&) = delete;
  PosixSignals& operator=(const PosixSignals&) = delete;

 private:
  void add(BoundedQueue<ConsoleSignal>& queue) override;
  void remove(BoundedQueue<ConsoleSignal>& queue) override;
  PosixSignals(UniqueFd signals, UniqueFd wake);
  void waitLoop(std::stop_token stop);

  const UniqueFd signals_;  // a signalfd for the blocked signals
  const UniqueFd wake_;     // an eventfd written when the waiter is to end
  std::mutex mutex_;        // guards queues_
  std::vector<BoundedQueue<ConsoleSignal>*> queues_;
  std::jthread waiter_;
};

}  // namespace hl
