// "WireGuard/<engine version> (<Windows name>; amd64)" for the "Starting" line.
#pragma once

#include <string>

#include "platform/os_version.h"
#include "platform/registry.h"
#include "tunnelconf/variant.h"

namespace hl {

std::string versionBanner(Variant variant, OsVersion& os, Registry& registry);

// "Windows[ Controller| Server][ Core] <major>.<minor>.<build>"
std::string windowsName(OsVersion& os, Registry& registry);

}  // namespace hl
