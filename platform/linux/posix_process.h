// Child processes on Linux: posix_spawn with /dev/null as standard input and one pipe for standard
// output and error. The child gets its whole command line as its one argument, as a Windows
// program gets it.
#pragma once

#include "platform/process.h"

namespace hl {

// Starts `application` with argv {application, commandLine}.
Result<std::unique_ptr<ChildProcess>> startPosixProcess(const std::string& application,
                                                        const std::string& commandLine,
                                                        const std::vector<std::string>& environment);

}  // namespace hl
