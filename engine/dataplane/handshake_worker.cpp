#include "engine/dataplane/handshake_worker.h"

#include "base/task.h"

namespace hl::engine::dataplane {

HandshakeWorker::HandshakeWorker(DataPlane& plane)
    : plane_(plane), thread_([this] { runGuarded("engine handshakes", [this] { run(); }); }) {}

HandshakeWorker::~HandshakeWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_one();
  thread_.join();
}

bool HandshakeWorker::post(HandshakeJob job) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    const bool sending = job.kind == HandshakeJob::Kind::kSend;
    std::deque<HandshakeJob>& lane = sending ? sending_ : received_;
    if (lane.size() >= (sending ? kSendingCapacity : kReceivedCapacity)) return false;
    lane.push_back(std::move(job));
    wake = idle_;
    idle_ = false;
  }
  if (wake) ready_.notify_one();
  return true;
}

void HandshakeWorker::run() {
  while (true) {
    HandshakeJob job;
    {
      std::unique_lock lock(mutex_);
      while (!stopping_ && sending_.empty() && received_.empty()) {
        idle_ = true;
        ready_.wait(lock);
      }
      idle_ = false;
      if (stopping_) return;  // what still waits is dropped
      std::deque<HandshakeJob>& lane = sending_.empty() ? received_ : sending_;
      job = std::move(lane.front());
      lane.pop_front();
    }
    plane_.runHandshakeJob(job);
  }
}

}  // namespace hl::engine::dataplane
