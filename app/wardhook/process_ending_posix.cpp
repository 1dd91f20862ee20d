// POSIX: exit() runs the module's destructors while the other threads still run, so the
// module's objects are destroyed and their threads joined as usual.
#include "app/wardhook/module_global.h"

namespace hl::wardhook {

bool process_is_ending() { return false; }

}  // namespace hl::wardhook
