/*
 * Turns the text of single configuration values into typed ones. Failures come back as errors
 * carrying the offending text, except for secret keys, whose text is replaced, and parseDnsServer,
 * which gives an empty optional. parseList cuts a value into views of the caller's buffer, which
 * must outlive the items; parsePrefix or parseDnsServer can then read them one by one. Prefixes
 * follow separate rules per variant, while keys, ports and endpoints share one set.
 */
#include "tunnelconf/values.h"

#include "base/base64.h"
#include "base/parse_int.h"
#include "base/secure.h"
#include "base/utf.h"
#include "tunnelconf/parse.h"

namespace hl {
namespace {

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the white-space character starting at `pos`, or 0.
size_t spaceAt(std::string_view text, size_t pos) {
  const Utf8Step step = decodeUtf8Step(text, pos);
  return step.valid && isUnicodeSpace(step.codePoint) ? step.length : 0;
}

// Length of the white-space character ending right before `end`, or 0.
size_t spaceBefore(std::string_view text, size_t end) {
  // Tries the last 1 to 4 bytes until they form exactly one character. For NBSP (C2 A0), A0 alone
  // is invalid but the two bytes together match, so the result is 2.
  for (size_t length = 1; length <= 4 && length <= end; ++length) {
    const Utf8Step step = decodeUtf8Step(text, end - length);
    if (step.valid && step.length == length) return isUnicodeSpace(step.codePoint) ? length : 0;
  }
  return 0;
}

// hushlink reads a prefix length as any decimal integer; corelink only as plain digits.
std::optional<int64_t> prefixLength(std::string_view text, Variant variant) {
  if (variant == Variant::kCorelink) {
    // Refuses "", "024" and "1000" but lets "0" and "999" through; the upper limit is left to the
    // caller.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  auto value = parseInt64(text);
  if (!value) return std::nullopt;
  return *value;
}

Result<IpPrefix> parseHushlinkPrefix(std::string_view item) {
  const size_t slash = item.find('/');
  // Without a slash, substr(0, npos) takes the whole item and the prefix keeps the full length.
  auto address = IpAddress::parse(item.substr(0, slash), false);
  if (!address) return ConfigParseError("Invalid IP address", item);
  int64_t bits = address->isV4() ? 32 : 128;
  if (slash != std::string_view::npos) {
    auto length = prefixLength(item.substr(slash + 1), Variant::kHushlink);
    if (!length || *length < 0 || *length > bits) {
      return ConfigParseError("Invalid network prefix length", item);
    }
    bits = *length;
  }
  // An IPv4-mapped address is held as IPv4 when its prefix lies inside the mapped range.
  if (address->isV4Mapped() && bits >= 96) return IpPrefix{address->unmapped(), uint8_t(bits - 96)};
  return IpPrefix{*address, static_cast<uint8_t>(bits)};
}

Result<IpPrefix> parseCorelinkPrefix(std::string_view item) {
  const size_t slash = item.find('/');
  if (slash == std::string_view::npos) {
    auto address = IpAddress::parse(item, true);
    if (!address) return ConfigParseError("Invalid IP address: ", item);
    // The zone is dropped, so the prefix holds a bare address.
    return IpPrefix{address->withoutZone(), static_cast<uint8_t>(address->isV4() ? 32 : 128)};
  }
  auto address = IpAddress::parse(item.substr(0, slash), false);
  auto length = prefixLength(item.substr(slash + 1), Variant::kCorelink);
  // No check below 0 is needed, since the corelink form of prefixLength admits digits only.
  if (!address || !length || *length > (address->isV4() ? 32 : 128)) {
    return ConfigParseError("Invalid IP address: ", item);
  }
  return IpPrefix{*address, static_cast<uint8_t>(*length)};
}

bool isBracketedIpv6(std::string_view host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  if (host.find(':') == std::string_view::npos) return false;
  std::string_view inner = host.substr(1, host.size() - 2);
  // The zone is cut off before parsing, so "[fe80::1%5]" is checked as "fe80::1".
  const size_t percent = host.rfind('%');
  if (percent != std::string_view::npos && percent >= 2) inner = host.substr(1, percent - 1);
  return IpAddress::parseV6(inner, false).has_value();
}

// `offender` stands for the text in the errors.
Result<Key> decodeKey(std::string_view text, std::string_view offender) {
  auto decoded = decodeBase64(text);
  if (!decoded) return ConfigParseError("Invalid key: " + decoded.error().message(), offender);
  if (decoded->size() != 32) {
    // Bytes of the wrong count may still be part of a secret, so they are wiped on this path too.
    wipe(*decoded);
    return ConfigParseError("Keys must decode to exactly 32 bytes", offender);
  }
  Key key;
  std::copy(decoded->begin(), decoded->end(), key.bytes.begin());
  wipe(*decoded);
  return key;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  size_t start = 0, end = text.size();
  while (start < end) {
    const size_t length = spaceAt(text, start);
    if (length == 0) break;
    start += length;
  }
  // An all-blank text is used up by the first loop, so this one does not run and the result is
  // empty.
  while (end > start) {
    const size_t length = spaceBefore(text, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(start, end - start);
}

Result<int64_t> parseBoundedDecimal(std::string_view text, int64_t low, int64_t high,
                                    std::string_view rangeReason) {
  auto value = parseInt64(text);
  // Text that is no integer keeps parseInt64's own error instead of rangeReason.
  if (!value) return value.error();
  if (*value < low || *value > high) return ConfigParseError(rangeReason, text);
  return *value;
}

Result<Key> parseKey(std::string_view text) {
  return decodeKey(text, text);
}

Result<Key> parseSecretKey(std::string_view text) {
  return decodeKey(text, kRedacted);
}

Result<uint16_t> parsePort(std::string_view text) {
  // Port 0 is accepted, and the bounds make the narrowing cast below lossless.
  auto value = parseBoundedDecimal(text, 0, 65535, "Invalid port");
  if (!value) return value.error();
  return static_cast<uint16_t>(*value);
}

Result<std::vector<std::string_view>> parseList(std::string_view value) {
  std::vector<std::string_view> items;
  size_t start = 0;
  while (true) {
    const size_t comma = value.find(',', start);
    // At the last item comma is npos, and substr clamps the huge count to the rest of the value.
    const std::string_view item = trimSpace(value.substr(start, comma - start));
    // Also reached for an empty value and for a trailing comma: "a," leaves start at the end,
    // which gives an empty item.
    if (item.empty()) return ConfigParseError("Two commas in a row", value);
    items.push_back(item);
    if (comma == std::string_view::npos) return items;
    start = comma + 1;
  }
}

Result<IpPrefix> parsePrefix(std::string_view item, Variant variant) {
  return variant == Variant::kHushlink ? parseHushlinkPrefix(item) : parseCorelinkPrefix(item);
}

std::optional<IpAddress> parseDnsServer(std::string_view item, Variant variant) {
  return IpAddress::parse(item, variant == Variant::kCorelink);
}

Result<PeerEndpoint> parseEndpoint(std::string_view value) {
  // The last colon splits off the port, since an IPv6 host has colons of its own.
  const size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return ConfigParseError("Missing port from endpoint", value);
  const std::string_view host = value.substr(0, colon);
  if (host.empty()) return ConfigParseError("Invalid endpoint host", host);
  auto port = parsePort(value.substr(colon + 1));
  if (!port) return port.error();
  // An unbracketed "2001:db8::1:51820" splits into host 2001:db8::1 and port 51820; the colons
  // left in the host mark it as IPv6, and the missing brackets then reject it.
  const bool looksIpv6 = host.front() == '[' || host.back() == ']' ||
                         host.find(':', 1) != std::string_view::npos;
  if (!looksIpv6) return PeerEndpoint{std::string(host), *port};
  if (!isBracketedIpv6(host)) return ConfigParseError("Brackets must contain an IPv6 address", host);
  // The brackets go but a zone stays: "[fe80::1%5]:80" gives host fe80::1%5 and port 80.
  return PeerEndpoint{std::string(host.substr(1, host.size() - 2)), *port};
}

}  // namespace hl
