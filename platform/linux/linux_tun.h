// Wintun's stand-in on Linux: a TUN interface named after the tunnel, brought up with its session
// and removed when the adapter is closed. The LUID is derived from the interface index.
#pragma once

#include "platform/wintun.h"

namespace hl {

class LinuxTun final : public Wintun {
 public:
  Error loadLibrary() override { return {}; }
  Error getProcAddress(std::string_view) override { return {}; }
  void setLogger(DriverLogger logger) override;
  // Fails on a name Linux cannot take (empty, longer than 15 bytes, with '/', ':' or white space)
  // instead of cutting it.
  Result<std::unique_ptr<WintunAdapter>> createAdapter(std::string_view name,
                                                       std::string_view tunnelType,
                                                       const std::optional<Guid>& guid) override;
  // The running kernel's major and minor version.
  Result<uint32_t> runningDriverVersion() override;

 private:
  DriverLogger logger_;  // set before use
};

// The LUID of the interface with this IANA ifType and index: the type in the top 16 bits and the
// index in the 24 bits below, as Windows lays out NET_LUID.
uint64_t luidOfInterface(uint32_t ifType, uint32_t index);
// The IANA ifType a Linux link of this ARPHRD_* type stands for: Ethernet, software loopback, or
// the proprietary virtual type (TUN devices and everything else).
uint32_t ifTypeOfLinkType(uint16_t linkType);
// The index a LUID carries.
inline uint32_t indexOfLuid(uint64_t luid) { return static_cast<uint32_t>(luid >> 24) & 0xFFFFFF; }

// The LUID a virtual adapter (a TUN device) with this interface index has.
uint64_t luidOfInterfaceIndex(uint32_t index);

}  // namespace hl
