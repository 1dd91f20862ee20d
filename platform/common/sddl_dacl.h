// Access lists of security descriptors in their SDDL text form, edited as text: shared by every
// backend whose descriptors stay text (the simulated machine's and Linux's).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hl {

inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";

// The allow entries of an SDDL descriptor's DACL: the trustees granted GENERIC_ALL ("SY", "BA" or
// a SID).
std::vector<std::string> sddlFullAccessTrustees(std::string_view descriptor);

// The descriptor with "(A;;GA;;;<sid>)" appended to its DACL, unless that trustee (or its alias
// SY or BA) already has GENERIC_ALL there, as merging with SetEntriesInAcl leaves it unchanged.
// ERROR_INVALID_PARAMETER when the descriptor has no DACL.
Result<std::string> sddlGrantAll(std::string_view descriptor, std::string_view sid);

}  // namespace hl
