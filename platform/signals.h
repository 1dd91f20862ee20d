// Console control events as the tunnel programs see them.
#pragma once

#include "base/queue.h"

namespace hl {

enum class ConsoleSignal { kInterrupt, kTerminate };

inline const char* signalName(ConsoleSignal signal) {
  return signal == ConsoleSignal::kInterrupt ? "interrupt" : "terminated";
}

class SignalSource {
 public:
  virtual ~SignalSource() = default;
  // From now on puts every interrupt and terminate into `queue` without blocking (a signal that
  // finds the queue full is dropped). The queue must outlive this source.
  virtual void notify(BoundedQueue<ConsoleSignal>& queue) = 0;
};

}  // namespace hl
