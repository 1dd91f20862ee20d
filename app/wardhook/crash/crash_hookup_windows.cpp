// The Windows hookup. The Windows reporter (unhandled-exception filter, the run time's crash
// hooks, MiniDumpWriteDump) is not written yet: the module loads without one, and a crash ends
// the host through the system's default handling, with no crash.dmp and no report.
#include "app/wardhook/crash/crash_hookup.h"

namespace hl::wardhook {

std::string install_crash_reporter() { return {}; }

}  // namespace hl::wardhook
