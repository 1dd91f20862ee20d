// Reading the configuration file's text into a TunnelConfig.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tunnelconf/config.h"
#include "tunnelconf/variant.h"

namespace hl {

// The error of a malformed line: "<reason>: <offender as %q>".
Error ConfigParseError(std::string_view reason, std::string_view offender);

// Parses the text of a configuration; the first error ends parsing.
Result<TunnelConfig> ParseTunnelConfig(std::string_view text, std::string_view name,
                                       Variant variant);

// Parses the bytes as they are, then as UTF-8 with replacement, UTF-16 with a byte-order mark or
// big-endian, UTF-16 big-endian and UTF-16 little-endian; the first success wins. When all fail,
// the error of the first attempt is returned.
Result<TunnelConfig> ParseWithEncodingFallback(std::span<const uint8_t> bytes,
                                               std::string_view name, Variant variant);

}  // namespace hl
