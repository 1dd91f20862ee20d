/*
 * Converts addresses and UTF-16 text into the forms the addon stores, compares and prints. An
 * inet_address starts zeroed, so an IPv4 one fills four bytes and leaves twelve zero; the family
 * decides how many are read.
 */
#include "app/wardhook/address_text.h"

#include <algorithm>
#include <cstring>

#include "base/utf.h"
#include "platform/iphelper.h"

namespace hl::wardhook {

inet_address inet_address::from(const IpAddress& address) {
  inet_address out;
  out.family = address.isV4() ? kAfInet : kAfInet6;
  std::memcpy(out.bytes.data(), address.bytes(), address.size());
  return out;
}

std::string format_address(const inet_address& address) {
  if (address.family == kAfInet) {
    return IpAddress::v4({address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]})
        .text();
  }
  return IpAddress::v6(address.bytes).text();
}

std::string format_hw_address(std::span<const uint8_t, 6> mac) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : mac) {
    // The high half goes first and is written even when zero, so 0x0A gives "0A".
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

bool same_address(const inet_address& a, const inet_address& b) {
  if (a.family != b.family) return false;
  if (a.family == kAfInet) return std::equal(a.bytes.begin(), a.bytes.begin() + 4, b.bytes.begin());
  // Two unset addresses get this far with family 0, and the family test rejects them.
  return a.family == kAfInet6 && a.bytes == b.bytes;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    // A low surrogate seen here has no partner, because a valid pair is consumed whole below.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the increment skips the second unit.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    appendUtf8(out, unit);
  }
  return out;
}

std::u16string ascii_lower(std::u16string text) {
  for (char16_t& unit : text) {
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
  }
  return text;
}

}  // namespace hl::wardhook
