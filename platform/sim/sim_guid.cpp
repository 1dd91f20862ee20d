/*
 * Packs a prefix and a number into GUID bytes, and numbers successive GUIDs from a counter.
 */
#include "platform/sim/sim_guid.h"

namespace hl::sim {

Guid counterGuid(uint32_t prefix, uint64_t number) {
  Guid guid;
  for (int i = 0; i < 4; ++i) guid.bytes[i] = static_cast<uint8_t>(prefix >> (8 * i));
  guid.bytes[7] = 0x40;  // Data3 0x4000: version 4
  guid.bytes[8] = 0x80;  // variant 10xx
  // Big-endian, low 48 bits only: 0x0102 puts 1 in byte 14 and 2 in byte 15.
  for (int i = 0; i < 6; ++i) guid.bytes[15 - i] = static_cast<uint8_t>(number >> (8 * i));
  return guid;
}

Result<Guid> SimGuids::create() {
  if (auto code = faults_.onCall("CoCreateGuid")) return Error::system(*code);
  return counterGuid(0, next_++);
}

}  // namespace hl::sim
