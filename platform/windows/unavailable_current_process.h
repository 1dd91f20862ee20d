// The executable's path until this build has its backend: the call fails, naming it.
#pragma once

#include "platform/current_process.h"
#include "platform/windows/unavailable.h"

namespace hl {

class UnavailableCurrentProcess final : public CurrentProcess {
 public:
  explicit UnavailableCurrentProcess(Log& log)
      : facility_(log, "The executable's path (GetModuleFileNameW)") {}

  Result<std::string> executablePath() override { return facility_.error(); }

 private:
  UnavailableFacility facility_;
};

}  // namespace hl
