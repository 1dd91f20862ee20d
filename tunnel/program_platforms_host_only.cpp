// The shipped build: the host's real machine is the only one.
#include <cstdio>

#include "tunnel/program_host.h"
#include "tunnel/program_platforms.h"

namespace hl {

int runOnOtherPlatform(Variant, const std::string&, Log&, SignalSource&,
                       std::string_view platform) {
  std::fprintf(stderr, "unknown TUNNEL_PLATFORM \"%s\" (this build offers %s)\n",
               std::string(platform).c_str(), std::string(hostPlatformName()).c_str());
  return 1;
}

}  // namespace hl
