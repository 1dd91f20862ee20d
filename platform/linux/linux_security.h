// Security on Linux: file owners as SIDs, and descriptors kept as SDDL text.
//
// Root is LocalSystem ("S-1-5-18"); any other user N is "S-1-22-1-N", the Unix-user SID form.
// The control socket (unix_socket_pipes.h) reads the same two forms back into users, so a
// descriptor granted to a file's owner here lets exactly that user connect there.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/security.h"

namespace hl {

inline constexpr std::string_view kUnixUserSidPrefix = "S-1-22-1-";

// The SID of a user: LocalSystem for root, "S-1-22-1-<uid>" for the rest.
std::string sidOfUser(uid_t uid);

class LinuxSecurity final : public Security {
 public:
  // The owner of the file the path names, links followed. A missing file or folder on the way is
  // ERROR_FILE_NOT_FOUND, a path through something that is no folder ERROR_PATH_NOT_FOUND, a
  // folder we may not search ERROR_ACCESS_DENIED.
  Result<std::string> fileOwner(std::string_view path) override;
  bool isLocalSystem(std::string_view sid) override { return sid == kLocalSystemSid; }
  Result<std::string> grantAllToUser(std::string_view descriptor, std::string_view sid) override;
};

}  // namespace hl
