// The environment block that CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT.
#pragma once

#include <string>
#include <vector>

namespace hl {

// "NAME=value" entries, each ended by a NUL, the block ended by one more. Windows requires the
// entries sorted by name without regard to case, in Unicode order (names upper-cased, then
// compared unit by unit); the drive entries ("=C:=C:\...") thus come first. A name given more
// than once keeps its last entry, so a value appended to an inherited environment is the one
// the child sees.
std::wstring environmentBlock(const std::vector<std::string>& environment);

}  // namespace hl
