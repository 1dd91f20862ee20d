// Prints the WireGuardNT configuration buffer that tunnelconf builds for a configuration file, as
// the wireguard.dll double records the buffer it was given: "bytes=<size> <lower-case hex>".
#include <cstdio>

#include "platform/windows/windows_dpapi.h"
#include "tunnelconf/engine_config.h"
#include "tunnelconf/load.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: driver_configuration_of <file>.conf\n");
    return 2;
  }
  hl::WindowsDpapi dpapi;
  hl::Result<hl::TunnelConfig> config =
      hl::LoadTunnelConfig(argv[1], hl::Variant::kCorelink, dpapi);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().message().c_str());
    return 1;
  }
  hl::RemoveDuplicateEntries(*config);
  const std::vector<uint8_t> buffer = hl::BuildDriverConfiguration(*config);
  std::printf("bytes=%zu ", buffer.size());
  for (uint8_t byte : buffer) std::printf("%02x", byte);
  std::printf("\n");
  return 0;
}
