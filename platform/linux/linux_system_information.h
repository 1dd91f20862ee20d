// The kernel's system information query on Linux. Linux keeps no list of loaded modules in the
// layout Windows' query returns (its modules are not Windows drivers either), so every
// information class is answered with STATUS_INVALID_INFO_CLASS, as Windows answers a class its
// kernel does not offer. Nothing is written to the buffer and the returned length is 0, so a
// caller neither reads nor grows a buffer; checks built on the module list skip.
#pragma once

#include "platform/system_information.h"

namespace hl {

inline constexpr uint32_t kStatusInvalidInfoClass = 0xC0000003;

class LinuxSystemInformation final : public SystemInformation {
 public:
  uint32_t ntQuerySystemInformation(uint32_t infoClass, std::span<uint8_t> buffer,
                                    uint32_t& returnLength) override;
};

}  // namespace hl
