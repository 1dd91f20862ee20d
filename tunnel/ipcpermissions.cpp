/*
 * Extends the control pipe's descriptor for the configuration file's owner. The suffix test comes
 * first, so for an encrypted file the owner is not looked up and a failing lookup cannot matter.
 */
#include "tunnel/ipcpermissions.h"

#include "tunnelconf/name.h"

namespace hl {

Result<std::string> CopyConfigOwnerToIPCSecurityDescriptor(Security& security,
                                                           std::string_view path,
                                                           std::string_view descriptor) {
  if (lastPathElement(path).ends_with(kDpapiSuffix)) return std::string(descriptor);
  auto owner = security.fileOwner(path);
  if (!owner) return owner.error();
  if (security.isLocalSystem(*owner)) return std::string(descriptor);
  return security.grantAllToUser(descriptor, *owner);
}

}  // namespace hl
