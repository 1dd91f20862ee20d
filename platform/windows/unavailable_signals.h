// Console control events until this build has their backend: asking for them logs that none will
// come.
#pragma once

#include "platform/signals.h"
#include "platform/windows/unavailable.h"

namespace hl {

class UnavailableSignals final : public SignalSource {
 public:
  explicit UnavailableSignals(Log& log)
      : facility_(log, "The console control handler (SetConsoleCtrlHandler)") {}

  void notify(BoundedQueue<ConsoleSignal>&) override { facility_.report(); }

 private:
  UnavailableFacility facility_;
};

}  // namespace hl
