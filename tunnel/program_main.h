// The command line shared by hushlink and corelink.
#pragma once

#include "tunnelconf/variant.h"

namespace hl {

// "<program> <config file>": runs the tunnel on the platform that TUNNEL_PLATFORM names: "sim",
// "sim:<scenario file>" or the host's real machine ("linux", "windows"). Unset, it is "sim" on
// Linux and "windows" on Windows. Returns the exit status: 1 after the usage error or an unknown
// platform, 0 after every run.
int tunnelProgramMain(Variant variant, int argc, char** argv);

}  // namespace hl
