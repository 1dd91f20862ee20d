// How the module puts the process's crash reporter in place, on each operating system.
#pragma once

#include <string>

namespace hl::wardhook {

// Installs the crash reporter for the whole process. Empty when it worked (or there is nothing
// to install); otherwise why the module refuses to load. Never throws: it runs in the module's
// static initialisation, where a throw would end the host.
std::string install_crash_reporter();

}  // namespace hl::wardhook
