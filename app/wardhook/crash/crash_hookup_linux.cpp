// The Linux hookup: the signal-based reporter, dumping through the Linux dump port.
#include <system_error>

#include "app/wardhook/crash/crash_hookup.h"
#include "app/wardhook/crash/crash_reporter.h"
#include "platform/linux/linux_crash_dump.h"

namespace hl::wardhook {

std::string install_crash_reporter() {
  static LinuxCrashDump dump;
  try {
    crash_reporter::install(dump);
    return {};
  } catch (const std::system_error& e) {
    return e.what()[0] != '\0' ? e.what() : "resource unavailable try again";
  } catch (...) {
    return "resource unavailable try again";
  }
}

}  // namespace hl::wardhook
