/*
 * Turns a file's numeric owner into a SID and reports stat failures as Windows error codes.
 * fileOwner passes the uid from stat to sidOfUser, while grantAllToUser leaves the editing of the
 * descriptor text to sddlGrantAll. No state is kept between calls.
 */
#include "platform/linux/linux_security.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/linux/errno_error.h"
#include "platform/common/sddl_dacl.h"

namespace hl {

std::string sidOfUser(uid_t uid) {
  if (uid == 0) return std::string(kLocalSystemSid);
  return std::string(kUnixUserSidPrefix) + std::to_string(uid);
}

Result<std::string> LinuxSecurity::fileOwner(std::string_view path) {
  // The C call would stop at a NUL inside and name another file.
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return Error::system(win::kInvalidParameter);
  }
  struct stat info {};
  // stat needs a NUL-terminated string, which a string_view does not promise, hence the copy.
  if (::stat(std::string(path).c_str(), &info) != 0) {
    switch (errno) {
      case ENOENT:
        return Error::system(win::kFileNotFound);
      case ENOTDIR:
        return Error::system(win::kPathNotFound);
      case EACCES:
        return Error::system(win::kAccessDenied);
      default:
        return errnoError("stat", errno);
    }
  }
  return sidOfUser(info.st_uid);
}

Result<std::string> LinuxSecurity::grantAllToUser(std::string_view descriptor,
                                                  std::string_view sid) {
  return sddlGrantAll(descriptor, sid);
}

}  // namespace hl
