// Dropping the process token's privileges.
#pragma once

#include "base/error.h"
#include "platform/token.h"

namespace hl {

// Removes every privilege of the process token except SeLoadDriverPrivilege.
Error dropPrivileges(ProcessToken& token);

}  // namespace hl
