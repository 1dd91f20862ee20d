#include <sys/resource.h>

#include "base/host_thread.h"

namespace hl {

const int kLowestNormalPriority = 19;

// On Linux the nice value of "process" 0 is the calling thread's own.
void lowerThisThreadsPriority() { (void)setpriority(PRIO_PROCESS, 0, kLowestNormalPriority); }

int thisThreadsPriority() { return getpriority(PRIO_PROCESS, 0); }

}  // namespace hl
