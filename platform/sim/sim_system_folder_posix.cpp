#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/sim/sim_system_folder.h"

namespace hl {
namespace {

// Windows hands a program its whole command line; the stand-in takes "cmd /c <command>".
constexpr const char* kCmdStandIn =
    "#!/bin/sh\n"
    "line=$1\n"
    "case \"$line\" in\n"
    "  \"cmd /c \"*) exec /bin/sh -c \"${line#cmd /c }\" ;;\n"
    "  *) echo \"cmd.exe stand-in: unsupported command line: $line\" >&2; exit 1 ;;\n"
    "esac\n";

}  // namespace

Result<SimSystemFolder> provideSimSystemFolder() {
  char pattern[] = "/tmp/sim-system32-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return Error::system(win::kAccessDenied);
  const std::string cmd = std::string(pattern) + "/cmd.exe";
  std::ofstream(cmd) << kCmdStandIn;
  std::filesystem::permissions(cmd, std::filesystem::perms::owner_all);
  return SimSystemFolder{pattern, true};
}

}  // namespace hl
