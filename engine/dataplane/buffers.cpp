#include "engine/dataplane/buffers.h"

#include <memory>

namespace hl::engine::dataplane {

ThreadBuffers& threadBuffers() {
  thread_local const std::unique_ptr<ThreadBuffers> buffers = std::make_unique<ThreadBuffers>();
  return *buffers;
}

}  // namespace hl::engine::dataplane
