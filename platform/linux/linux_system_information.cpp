/*
 * Answers each query with one fixed failure status, and zeroes the length so that no earlier value
 * survives there.
 */
#include "platform/linux/linux_system_information.h"

namespace hl {

uint32_t LinuxSystemInformation::ntQuerySystemInformation(uint32_t /*infoClass*/,
                                                          std::span<uint8_t> /*buffer*/,
                                                          uint32_t& returnLength) {
  returnLength = 0;
  return kStatusInvalidInfoClass;
}

}  // namespace hl
