// Runs a built program to its end as a user would, collecting its standard output.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace adapterprep_test {

struct ProgramOutput {
  std::string standardOutput;
  int exitStatus;  // -1 when the program did not exit normally
};

// Runs `program` without arguments, with this process's environment plus `extraEnvironment`
// (NAME=value entries), in `workingFolder` (this process's own when empty). Throws when the
// program cannot be started.
ProgramOutput runToEnd(const std::filesystem::path& program,
                       const std::vector<std::string>& extraEnvironment,
                       const std::filesystem::path& workingFolder = {});

}  // namespace adapterprep_test
