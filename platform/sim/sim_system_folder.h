// The folder that serves as the simulated machine's system folder: it holds a cmd.exe that runs
// "cmd /c <command>" with the host's own command interpreter.
#pragma once

#include <string>

#include "base/error.h"

namespace hl {

struct SimSystemFolder {
  std::string path;
  bool owned;  // made for the simulated machine, to be removed with it
};

// One source per host: a temporary folder with a stand-in where the host has no cmd.exe, the
// host's own system folder where it has.
Result<SimSystemFolder> provideSimSystemFolder();

}  // namespace hl
