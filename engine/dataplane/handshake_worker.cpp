/*
 * Runs handshake jobs one at a time on a single thread. post puts a job in one of two bounded
 * lanes under mutex_, and run takes it out under the same lock but executes it with the lock
 * released, so posting never waits for a job. The idle_ flag, shared by post and waitForWork,
 * decides whether a post must notify.
 */
#include "engine/dataplane/handshake_worker.h"

#include "base/host_thread.h"
#include "base/task.h"

namespace hl::engine::dataplane {
HandshakeWorker::HandshakeWorker(DataPlane& plane, std::chrono::microseconds nap,
                                 std::chrono::milliseconds linger)
    : plane_(plane),
      nap_(nap),
      naps_(static_cast<size_t>(linger / nap)),
      thread_([this] { runGuarded("engine handshakes", [this] { run(); }); }) {}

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
    // Cleared under the lock, so of several posts to an idle thread only the first notifies.
    idle_ = false;
    if (wake) ++wakeups_;
  }
  if (wake) ready_.notify_one();
  return true;
}

uint64_t HandshakeWorker::wakeups() const {
  std::lock_guard lock(mutex_);
  return wakeups_;
}

void HandshakeWorker::run() {
  // Transport threads preempt this one: under a flood of key exchanges they keep their core.
  lowerThisThreadsPriority();
  while (true) {
    HandshakeJob job;
    {
      std::unique_lock lock(mutex_);
      if (!waitForWork(lock)) return;  // what still waits is dropped
      std::deque<HandshakeJob>& lane = sending_.empty() ? received_ : sending_;
      job = std::move(lane.front());
      lane.pop_front();
    }
    plane_.runHandshakeJob(job);
  }
}

bool HandshakeWorker::waitForWork(std::unique_lock<std::mutex>& lock) {
  const auto hasWork = [this] { return stopping_ || !sending_.empty() || !received_.empty(); };
  // Posts do not notify during these naps, so a job is noticed when the current nap ends.
  for (size_t nap = 0; nap < naps_ && !hasWork(); ++nap) ready_.wait_for(lock, nap_);
  while (!hasWork()) {
    idle_ = true;
    ready_.wait(lock);
  }
  idle_ = false;
  return !stopping_;
}

}  // namespace hl::engine::dataplane
