/*
 * Refuses each blob without looking at it, wrapping the system code in a readable message.
 */
#include "platform/linux/linux_dpapi.h"

namespace hl {

Result<UnprotectedData> LinuxDpapi::unprotect(std::span<const uint8_t> /*blob*/) {
  return Error::wrap("encrypted configuration files can be read only on Windows",
                     Error::system(win::kNotSupported));
}

}  // namespace hl
