// The command line shared by hushlink and corelink.
#pragma once

#include "tunnelconf/variant.h"

namespace hl {

// "<program> <config file>": runs the tunnel on the platform that TUNNEL_PLATFORM names: the
// host's real machine ("linux", "windows") or, in the builds that carry the simulated machine
// (the Linux programs and the tests), "sim" or "sim:<scenario file>". Unset, it is "sim" on Linux
// and "windows" on Windows. Returns the exit status: 1 after the usage error or a platform the
// build does not offer, 0 after every run.
int tunnelProgramMain(Variant variant, int argc, char** argv);

}  // namespace hl
