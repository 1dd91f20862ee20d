#include "engine/dataplane/handshake_worker.h"

#include "base/task.h"

namespace hl::engine::dataplane {

HandshakeWorker::HandshakeWorker(DataPlane& plane)
    : plane_(plane),
      thread_(startTask("engine handshakes", [this](std::stop_token stop) { run(stop); })) {}

HandshakeWorker::~HandshakeWorker() {
  thread_.request_stop();
  ready_.notify_all();
  thread_ = {};  // joins
}

bool HandshakeWorker::post(HandshakeJob job) {
  {
    std::lock_guard lock(mutex_);
    const bool sending = job.kind == HandshakeJob::Kind::kSend;
    std::deque<HandshakeJob>& lane = sending ? sending_ : received_;
    if (lane.size() >= (sending ? kSendingCapacity : kReceivedCapacity)) return false;
    lane.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

void HandshakeWorker::run(std::stop_token stop) {
  while (true) {
    HandshakeJob job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, stop, [this] { return !sending_.empty() || !received_.empty(); });
      if (stop.stop_requested()) return;  // what still waits is dropped
      std::deque<HandshakeJob>& lane = sending_.empty() ? received_ : sending_;
      job = std::move(lane.front());
      lane.pop_front();
    }
    plane_.runHandshakeJob(job);
  }
}

}  // namespace hl::engine::dataplane
