/*
 * Wipes keys with a libsodium call that the compiler may not optimise away, tests them for zero in
 * constant time and prints them as hex.
 */
#include "tunnelconf/config.h"

#include <sodium.h>

namespace hl {

Key::~Key() { sodium_memzero(bytes.data(), bytes.size()); }

bool Key::isZero() const { return sodium_is_zero(bytes.data(), bytes.size()) == 1; }

std::string Key::hex() const {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

}  // namespace hl
