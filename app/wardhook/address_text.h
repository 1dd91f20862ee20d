// Addresses as the addon keeps and prints them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/ip.h"

namespace hl::wardhook {

// A socket address reduced to what the addon reads: family 0 means no address. IPv4 uses the
// first four bytes.
struct inet_address {
  uint16_t family = 0;
  std::array<uint8_t, 16> bytes{};

  static inet_address from(const IpAddress& address);
};

// Dotted decimal for IPv4; IPv6 text of the 16 bytes for every other family, so an unset address
// reads "::".
std::string format_address(const inet_address& address);

// Six bytes as 12 upper-case hexadecimal digits.
std::string format_hw_address(std::span<const uint8_t, 6> mac);

// Equal only when both are IPv4 or both IPv6 with the same bytes; unset addresses never match.
bool same_address(const inet_address& a, const inet_address& b);

// Strict UTF-16 to UTF-8: nothing when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// ASCII letters A to Z lowered; every other code unit unchanged.
std::u16string ascii_lower(std::u16string text);

}  // namespace hl::wardhook
