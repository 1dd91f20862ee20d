// Console control events as the tunnel programs see them.
#pragma once

#include <utility>

#include "base/queue.h"

namespace hl {

enum class ConsoleSignal { kInterrupt, kTerminate };

inline const char* signalName(ConsoleSignal signal) {
  return signal == ConsoleSignal::kInterrupt ? "interrupt" : "terminated";
}

class SignalSource;

// A queue's place among a source's receivers: when it goes, no signal reaches the queue any
// more, and none is being put into it.
class SignalRegistration {
 public:
  SignalRegistration() = default;
  SignalRegistration(SignalSource& source, BoundedQueue<ConsoleSignal>& queue)
      : source_(&source), queue_(&queue) {}
  SignalRegistration(SignalRegistration&& other) noexcept
      : source_(std::exchange(other.source_, nullptr)), queue_(other.queue_) {}
  SignalRegistration& operator=(SignalRegistration&& other) noexcept {
    if (this != &other) {
      end();
      source_ = std::exchange(other.source_, nullptr);
      queue_ = other.queue_;
    }
    return *this;
  }
  ~SignalRegistration() { end(); }

 private:
  void end();

  SignalSource* source_ = nullptr;
  BoundedQueue<ConsoleSignal>* queue_ = nullptr;
};

class SignalSource {
 public:
  virtual ~SignalSource() = default;
  // From now on, until the registration goes, puts every interrupt and terminate into `queue`
  // without blocking (a signal that finds the queue full is dropped). The registration must go
  // before the queue and before this source.
  [[nodiscard]] SignalRegistration notify(BoundedQueue<ConsoleSignal>& queue) {
    add(queue);
    return SignalRegistration(*this, queue);
  }

 private:
  friend class SignalRegistration;
  virtual void add(BoundedQueue<ConsoleSignal>& queue) = 0;
  // Returns once no signal is being put into `queue`.
  virtual void remove(BoundedQueue<ConsoleSignal>& queue) = 0;
};

inline void SignalRegistration::end() {
  if (source_ != nullptr) std::exchange(source_, nullptr)->remove(*queue_);
}

}  // namespace hl
