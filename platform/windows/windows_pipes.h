// Named pipe servers through CreateNamedPipeW: byte streams, local clients only, the caller's
// security descriptor on every instance.
//
// - The first instance is created with FILE_FLAG_FIRST_PIPE_INSTANCE, so a name that another
//   server already holds is refused rather than shared. From then on two instances wait for
//   clients, and accept() replaces the one a client reached before it hands it out, so the name
//   never falls free while the listener is open, and a client who comes while another is being
//   accepted finds an instance. More clients at once than that find every instance busy
//   (ERROR_PIPE_BUSY) until the next accept(); Windows asks every pipe client to wait for a free
//   one with WaitNamedPipe then.
// - Each waiting instance has an overlapped ConnectNamedPipe pending, which close() cancels; after close() no client can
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
