#include "engine/endpoint.h"

#include "base/parse_int.h"

namespace hl::engine {
namespace {

// A zone names an interface by index or name. Keeping it to these characters means it can never
// close the brackets or break a line when the endpoint is written back.
bool isZoneText(std::string_view zone) {
  for (char c : zone) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<uint16_t> parsePort(std::string_view text) {
  auto port = parseUnsigned(text, 16);
  if (!port) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

std::optional<Endpoint> parseBracketed(std::string_view text) {
  const size_t close = text.find(']');
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
    return std::nullopt;
  }
  auto address = IpAddress::parseV6(text.substr(1, close - 1), true);
  auto port = parsePort(text.substr(close + 2));
  if (!address || !port || !isZoneText(address->zone())) return std::nullopt;
  return Endpoint{*address, *port};
}

}  // namespace

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
  if (!text.empty() && text.front() == '[') return parseBracketed(text);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = IpAddress::parseV4(text.substr(0, colon));
  auto port = parsePort(text.substr(colon + 1));
  if (!address || !port) return std::nullopt;
  return Endpoint{*address, *port};
}

std::string Endpoint::text() const {
  const std::string port = std::to_string(this->port);
  if (address.isV4()) return address.text() + ":" + port;
  return "[" + address.text() + "]:" + port;
}

}  // namespace hl::engine
