// What the host offers in place of a configuration file that is not a regular file, for the
// loader's tests; one source per host.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace hl {

struct RefusedFile {
  std::string path;
  std::string error;  // what follows "read <path>: "
};

struct SpecialFiles {
  std::vector<RefusedFile> files;  // a device that never ends comes last
  std::shared_ptr<void> keepAlive;  // what must stay open while they are read
};

// Devices and pipes under configuration file names, made in `dir` where the host needs a file.
SpecialFiles makeSpecialFiles(const std::filesystem::path& dir);

// The host's text for a file that does not exist.
extern const char* const kMissingFileText;

}  // namespace hl
