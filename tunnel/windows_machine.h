// The real Windows host behind every port a tunnel program reaches. Each port is one backend, so
// that a backend can take its place alone.
#pragma once

#include <memory>

#include "platform/signals.h"
#include "tunnel/ports.h"

namespace hl {

class WindowsMachine {
 public:
  explicit WindowsMachine(SignalSource& signals);
  ~WindowsMachine();
  WindowsMachine(const WindowsMachine&) = delete;
  WindowsMachine& operator=(const WindowsMachine&) = delete;

  TunnelPorts& ports() { return ports_; }

 private:
  // The backends, whose headers bring in <windows.h>: kept to the source.
  struct Backends;

  const std::unique_ptr<Backends> backends_;
  TunnelPorts ports_;  // lends the backends out
};

}  // namespace hl
