#include "platform/linux/linux_guid.h"

#include <sodium.h>

namespace hl {

Result<Guid> LinuxGuids::create() {
  // Safe to call from any thread and any number of times.
  if (sodium_init() < 0) return Error::text("libsodium failed to initialise");
  Guid guid;
  randombytes_buf(guid.bytes.data(), guid.bytes.size());
  // Data3 is little-endian: its top nibble, the version, is the high half of byte 7.
  guid.bytes[7] = static_cast<uint8_t>((guid.bytes[7] & 0x0F) | 0x40);
  guid.bytes[8] = static_cast<uint8_t>((guid.bytes[8] & 0x3F) | 0x80);  // variant 10xx (RFC 4122)
  return guid;
}

}  // namespace hl
