// Tunnel names and the configuration file path they come from.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "tunnelconf/variant.h"

namespace hl {

inline constexpr std::string_view kConfSuffix = ".conf";
inline constexpr std::string_view kDpapiSuffix = ".conf.dpapi";

// The file name of `path` without its ".conf" or ".conf.dpapi" suffix, when that is a valid name.
Result<std::string> TunnelNameFromPath(std::string_view path, Variant variant);

bool IsValidTunnelName(std::string_view name, Variant variant);

// The last element of a path, trailing separators ("/" or "\\") dropped.
std::string_view lastPathElement(std::string_view path);

}  // namespace hl
