// Hexadecimal fixtures for tests.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace hl::engine::dataplane {

// Takes digits in pairs and in either case, as | 0x20 lowers letters: "4B" gives 0x4b. The text
// must hold hex digits only.
inline std::vector<uint8_t> fromHex(std::string_view text) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
  }
  return out;
}

}  // namespace hl::engine::dataplane
