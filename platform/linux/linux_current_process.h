// The running process on Linux: its executable from /proc/self/exe.
#pragma once

#include "platform/current_process.h"

namespace hl {

class LinuxCurrentProcess final : public CurrentProcess {
 public:
  // The absolute path the kernel keeps for the executable (" (deleted)" appended by the kernel if
  // the file has been removed since). Paths longer than 64 KiB are refused.
  Result<std::string> executablePath() override;
};

}  // namespace hl
