// One thread for the data plane's handshake work, fed by bounded queues: a flood of handshake
// messages waits here, or is dropped, while transport packets go on on their own threads.
// Initiations we send (with their junk) have a lane of their own, served first, so that a flood
// never holds back our own handshakes.
// Waking the thread costs the poster a system call; during a flood that would be paid for every
// message on the receiving thread. So once it has drained its lanes, the thread lingers a while,
// looking at them again every nap, and only a post to a thread gone idle after that wakes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/dataplane/dataplane.h"

namespace hl::engine::dataplane {

class HandshakeWorker {
 public:
  static constexpr size_t kReceivedCapacity = 1024;
  static constexpr size_t kSendingCapacity = 64;
  static constexpr std::chrono::microseconds kNap{1000};
  static constexpr std::chrono::milliseconds kLinger{50};

  // A received message waits at most `nap` while the thread lingers, `linger` after its last job.
  explicit HandshakeWorker(DataPlane& plane, std::chrono::microseconds nap = kNap,
                           std::chrono::milliseconds linger = kLinger);
  // Drops what still waits and joins the thread.
  ~HandshakeWorker();
  HandshakeWorker(const HandshakeWorker&) = delete;
  HandshakeWorker& operator=(const HandshakeWorker&) = delete;

  // Queues the job for DataPlane::runHandshakeJob; false when its lane is full and it is dropped.
  // Any thread.
  bool post(HandshakeJob job);

  // How many posts had to wake the thread.
  uint64_t wakeups() const;

 private:
  void run();
  // Waits for a job, lingering first; false once stopping.
  bool waitForWork(std::unique_lock<std::mutex>& lock);

  DataPlane& plane_;
  const std::chrono::microseconds nap_;
  const size_t naps_;         // naps of lingering before going idle
  mutable std::mutex mutex_;  // guards the fields up to thread_
  std::condition_variable ready_;
  std::deque<HandshakeJob> sending_;
  std::deque<HandshakeJob> received_;
  bool idle_ = false;  // the thread waits for work past its linger: only then does a post wake it
  uint64_t wakeups_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the lanes exist
};

}  // namespace hl::engine::dataplane
