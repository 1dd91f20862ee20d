/*
 * Hands out the path fixed at construction, unless a configured fault comes first.
 */
#include "platform/sim/sim_current_process.h"

namespace hl::sim {

Result<std::string> SimCurrentProcess::executablePath() {
  if (auto code = faults_.onCall("GetModuleFileNameW")) return Error::system(*code);
  return path_;
}

}  // namespace hl::sim
