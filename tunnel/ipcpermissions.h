// The control pipe's permissions: the owner of the configuration file may use it too.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/security.h"

namespace hl {

// The control pipe's descriptor for the configuration at `path`: `descriptor` with full access
// for the file's owner added, unless the file is encrypted or the owner is the local system.
Result<std::string> CopyConfigOwnerToIPCSecurityDescriptor(Security& security,
                                                           std::string_view path,
                                                           std::string_view descriptor);

}  // namespace hl
