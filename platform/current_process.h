// Facts about the running process that the system asks Windows for.
#pragma once

#include <string>

#include "base/error.h"

namespace hl {

class CurrentProcess {
 public:
  virtual ~CurrentProcess() = default;
  // GetModuleFileNameW of the process's executable, as UTF-8. Does not block.
  virtual Result<std::string> executablePath() = 0;
};

}  // namespace hl
