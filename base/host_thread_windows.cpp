/*
 * Sets and reads the calling thread's priority through the pseudo handle from GetCurrentThread,
 * which needs no closing.
 */
#include <windows.h>

#include "base/host_thread.h"

namespace hl {

const int kLowestNormalPriority = THREAD_PRIORITY_LOWEST;

void lowerThisThreadsPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST); }

int thisThreadsPriority() { return GetThreadPriority(GetCurrentThread()); }

}  // namespace hl
