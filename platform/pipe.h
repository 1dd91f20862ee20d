// Named pipe servers (CreateNamedPipe, ConnectNamedPipe) with a security descriptor.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/byte_stream.h"

namespace hl {

class PipeListener {
 public:
  virtual ~PipeListener() = default;
  // Blocks until a client connects; fails once the listener is closed.
  virtual Result<std::unique_ptr<ByteStream>> accept() = 0;
  // Idempotent; a blocked accept fails.
  virtual void close() = 0;
};

class PipeServer {
 public:
  virtual ~PipeServer() = default;
  // A byte-stream pipe server named `name` whose access is given by the SDDL `securityDescriptor`.
  virtual Result<std::unique_ptr<PipeListener>> listen(std::string_view name,
                                                       std::string_view securityDescriptor) = 0;
};

}  // namespace hl
