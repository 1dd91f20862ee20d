#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"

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

Result<CommandFolder> provideCommandFolder() {
  char pattern[] = "/tmp/command-folder-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return Error::system(win::kAccessDenied);
  const std::string cmd = std::string(pattern) + "/cmd.exe";
  std::ofstream(cmd) << kCmdStandIn;
  std::filesystem::permissions(cmd, std::filesystem::perms::owner_all);
  return CommandFolder{pattern, true};
}

}  // namespace hl
