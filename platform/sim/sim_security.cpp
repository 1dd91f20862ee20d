/*
 * Serves file owners from a table and leaves descriptor edits to sddlGrantAll, with both calls
 * asking the shared fault source first.
 */
#include "platform/sim/sim_security.h"

namespace hl {

void SimSecurity::setFileOwner(std::string path, std::optional<std::string> sid) {
  std::lock_guard lock(mutex_);
  owners_[std::move(path)] = std::move(sid);
}

Result<std::string> SimSecurity::fileOwner(std::string_view path) {
  if (auto code = faults_.onCall("GetNamedSecurityInfo")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  // An unlisted path gives the Administrators SID, a listed nullopt gives access denied, and a
  // listed SID is returned as stored.
  auto it = owners_.find(path);
  if (it == owners_.end()) return std::string(kAdministratorsSid);
  if (!it->second) return Error::system(win::kAccessDenied);
  return *it->second;
}

Result<std::string> SimSecurity::grantAllToUser(std::string_view descriptor, std::string_view sid) {
  if (auto code = faults_.onCall("SetEntriesInAcl")) return Error::system(*code);
  return sddlGrantAll(descriptor, sid);
}

}  // namespace hl
