// Named pipe servers through CreateNamedPipeW: byte streams, local clients only, the caller's
// security descriptor on every instance.
//
// - The first instance is created with FILE_FLAG_FIRST_PIPE_INSTANCE, so a name that another
//   server already holds is refused rather than shared. From then on one instance always waits
//   for the next client, and a new one is created before a connected one is handed out (or a
//   failed one dropped), so the name never falls free while the listener is open.
// - Accepting is an overlapped ConnectNamedPipe that close() cancels; after close() no client can
//   reach the listener.
// - A connection's reads and writes are overlapped too, so that closing it ends one that waits.
#pragma once

#include "platform/pipe.h"

namespace hl {

class WindowsPipes final : public PipeServer {
 public:
  // `name` is the full pipe name (\\.\pipe\...); `securityDescriptor` is SDDL.
  Result<std::unique_ptr<PipeListener>> listen(std::string_view name,
                                               std::string_view securityDescriptor) override;
};

}  // namespace hl
