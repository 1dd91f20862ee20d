// Windows: when the process ends, the system ends every other thread and only then runs the
// module's destructors (DLL_PROCESS_DETACH); ntdll says whether that is why they run.
#include <windows.h>

#include "app/wardhook/module_global.h"

extern "C" NTSYSAPI BOOLEAN NTAPI RtlDllShutdownInProgress();

namespace hl::wardhook {

bool process_is_ending() { return RtlDllShutdownInProgress() != FALSE; }

}  // namespace hl::wardhook
