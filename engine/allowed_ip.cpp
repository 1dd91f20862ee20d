/*
 * Turns "address/length" text into a prefix whose bits past the length are zero, and orders such
 * prefixes. Because of the masking, two spellings of one range compare equal under PrefixLess.
 */
#include "engine/allowed_ip.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/parse_int.h"

namespace hl::engine {
namespace {

IpAddress masked(const IpAddress& address, unsigned bits) {
  std::array<uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), address.bytes(), address.size());
  for (size_t i = 0; i < address.size(); ++i) {
    const unsigned kept = bits >= 8 * (i + 1) ? 8 : bits > 8 * i ? bits - 8 * i : 0;
    bytes[i] &= static_cast<uint8_t>(0xFF00u >> kept);
  }
  if (address.isV4()) return IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  return IpAddress::v6(bytes);
}

}  // namespace

std::optional<IpPrefix> parseAllowedIp(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = IpAddress::parse(text.substr(0, slash), false);
  auto bits = parseUnsigned(text.substr(slash + 1), 8);
  if (!address || !bits || *bits > 8 * address->size()) return std::nullopt;
  return IpPrefix{masked(*address, static_cast<unsigned>(*bits)), static_cast<uint8_t>(*bits)};
}

bool PrefixLess::operator()(const IpPrefix& a, const IpPrefix& b) const {
  // Families are settled first, so memcmp compares addresses of equal size.
  if (a.address.family() != b.address.family()) return a.address.family() < b.address.family();
  const int order = std::memcmp(a.address.bytes(), b.address.bytes(), a.address.size());
  if (order != 0) return order < 0;
  return a.bits < b.bits;
}

}  // namespace hl::engine
