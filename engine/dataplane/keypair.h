// The transport keys of one session and their use counters.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.h"
#include "engine/dataplane/constants.h"
#include "engine/dataplane/crypto.h"
#include "engine/dataplane/replay_window.h"

namespace hl::engine::dataplane {

struct Keypair {
  Secret send;
  Secret receive;
  Nanos created{0};
  bool initiator = false;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  // Taken without the data plane's lock, so that encryption needs none.
  std::atomic<uint64_t> sendCounter{0};
  ReplayWindow window;  // guarded by the data plane's lock

  bool expired(Nanos now) const { return now - created >= kRejectAfterTime; }
};

}  // namespace hl::engine::dataplane
