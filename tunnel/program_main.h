// The command line shared by hushlink and corelink.
#pragma once

#include "tunnelconf/variant.h"

namespace hl {

// "<program> <config file>": runs the tunnel on the platform that TUNNEL_PLATFORM names ("sim",
// the default, or "sim:<scenario file>"). Returns the exit status: 1 after the usage error or an
// unknown platform, 0 after every run.
int tunnelProgramMain(Variant variant, int argc, char** argv);

}  // namespace hl
