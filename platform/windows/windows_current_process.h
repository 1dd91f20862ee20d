// Facts about this process from the system: the path of its executable.
#pragma once

#include "platform/current_process.h"

namespace hl {

class WindowsCurrentProcess final : public CurrentProcess {
 public:
  Result<std::string> executablePath() override;
};

}  // namespace hl
