// The value forms of configuration lines: keys, ports, lists, prefixes, endpoints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tunnelconf/config.h"
#include "tunnelconf/variant.h"

namespace hl {

// Trims white space as Unicode defines it (ASCII blanks, carriage returns, NBSP, ...).
std::string_view trimSpace(std::string_view text);

// A decimal integer that must lie in [low, high]; outside it fails with `rangeReason`.
Result<int64_t> parseBoundedDecimal(std::string_view text, int64_t low, int64_t high,
                                    std::string_view rangeReason);
Result<Key> parseKey(std::string_view text);
// As parseKey, but an error shows kRedacted in place of the text: the key is a secret.
Result<Key> parseSecretKey(std::string_view text);
inline constexpr std::string_view kRedacted = "[redacted]";
Result<uint16_t> parsePort(std::string_view text);
// Items split at commas and trimmed; an empty item fails.
Result<std::vector<std::string_view>> parseList(std::string_view value);
Result<IpPrefix> parsePrefix(std::string_view item, Variant variant);
// A DNS item is a server when it parses as an address; otherwise it is a search domain.
std::optional<IpAddress> parseDnsServer(std::string_view item, Variant variant);
Result<PeerEndpoint> parseEndpoint(std::string_view value);

}  // namespace hl
