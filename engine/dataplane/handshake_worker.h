// One thread for the data plane's handshake work, fed by bounded queues: a flood of handshake
// messages waits here, or is dropped, while transport packets go on on their own threads.
// Initiations we send (with their junk) have a lane of their own, served first, so that a flood
// never holds back our own handshakes.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/dataplane/dataplane.h"

namespace hl::engine::dataplane {

class HandshakeWorker {
 public:
  static constexpr size_t kReceivedCapacity = 1024;
  static constexpr size_t kSendingCapacity = 64;

  explicit HandshakeWorker(DataPlane& plane);
  // Drops what still waits and joins the thread.
  ~HandshakeWorker();
  HandshakeWorker(const HandshakeWorker&) = delete;
  HandshakeWorker& operator=(const HandshakeWorker&) = delete;

  // Queues the job for DataPlane::runHandshakeJob; false when its lane is full and it is dropped.
  // Any thread.
  bool post(HandshakeJob job);

 private:
  void run();

  DataPlane& plane_;
  std::mutex mutex_;  // guards the fields up to thread_
  std::condition_variable ready_;
  std::deque<HandshakeJob> sending_;
  std::deque<HandshakeJob> received_;
  bool idle_ = false;  // the thread waits for work: only then does a post wake it
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the lanes exist
};

}  // namespace hl::engine::dataplane
