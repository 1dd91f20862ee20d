// Child processes on Linux: posix_spawn with /dev/null as standard input and one pipe for standard
// output and error.
#pragma once

#include "platform/process.h"

namespace hl {

// Starts `application` with argv {application, arguments...}.
Result<std::unique_ptr<ChildProcess>> startPosixProcess(const std::string& application,
                                                        const std::vector<std::string>& arguments,
                                                        const std::vector<std::string>& environment);

}  // namespace hl
