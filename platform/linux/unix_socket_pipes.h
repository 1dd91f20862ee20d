// Named pipe servers on Linux: a Unix socket "<directory>/<last part of the pipe name>.sock",
// mode 0600, where the standard tools look for a tunnel's control socket. The security
// descriptor's access entries are mapped onto users: SYSTEM and Administrators are root, and
// "S-1-22-1-<uid>" (the Unix-user SID form) is that user. Every connection is checked against
// them with the peer's credentials; others are closed unanswered. The users other than this
// process's own reach the file through access-list entries of their own.
#pragma once

#include <string>

#include "platform/pipe.h"

namespace hl {

class UnixSocketPipes final : public PipeServer {
 public:
  explicit UnixSocketPipes(std::string directory = "/var/run/wireguard")
      : directory_(std::move(directory)) {}

  Result<std::unique_ptr<PipeListener>> listen(std::string_view name,
                                               std::string_view securityDescriptor) override;

 private:
  const std::string directory_;
};

}  // namespace hl
