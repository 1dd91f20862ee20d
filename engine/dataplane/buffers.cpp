/*
 * Hands each thread its own scratch buffers from one function-local holder.
 */
#include "engine/dataplane/buffers.h"

#include "base/per_thread.h"

namespace hl::engine::dataplane {

ThreadBuffers& threadBuffers() {
  static PerThread<ThreadBuffers> buffers;
  return buffers.get();
}

}  // namespace hl::engine::dataplane
