#include "base/worker_pool.h"

#include <algorithm>

#include "base/task.h"

namespace hl {

// One forEach call, on its caller's stack: it lives until its last item has run.
struct WorkerPool::Loop {
  FunctionRef<void(size_t)> work;
  size_t count;
  size_t chunk;
  size_t claimed = 0;  // items handed out
  size_t done = 0;     // items run
  Loop* newer = nullptr;
};

WorkerPool::WorkerPool(size_t workers) {
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    workers_.push_back(startTask("worker", [this](std::stop_token) { workerLoop(); }));
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  workWaiting_.notify_all();
  workers_.clear();  // joins them
}

void WorkerPool::forEach(size_t count, FunctionRef<void(size_t)> work, size_t chunk) {
  chunk = std::max<size_t>(chunk, 1);
  if (workers_.empty() || count <= chunk) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  Loop loop{work, count, chunk};
  std::unique_lock lock(mutex_);
  (newest_ != nullptr ? newest_->newer : oldest_) = &loop;
  newest_ = &loop;
  const size_t helpers = std::min(workers_.size(), (count + chunk - 1) / chunk - 1);
  for (size_t i = 0; i < helpers; ++i) workWaiting_.notify_one();
  // The caller works on its own loop's chunks, and on older loops' while they come first.
  while (loop.claimed < loop.count) {
    const Claim claim = claimLocked();
    lock.unlock();
    runClaim(claim);
    lock.lock();
  }
  loopFinished_.wait(lock, [&] { return loop.done == loop.count; });
}

WorkerPool::Claim WorkerPool::claimLocked() {
  Loop* loop = oldest_;
  const Claim claim{loop, loop->claimed, std::min(loop->count, loop->claimed + loop->chunk)};
  loop->claimed = claim.end;
  if (loop->claimed == loop->count) {
    oldest_ = loop->newer;
    if (oldest_ == nullptr) newest_ = nullptr;
  }
  return claim;
}

void WorkerPool::runClaim(const Claim& claim) noexcept {
  for (size_t i = claim.begin; i < claim.end; ++i) claim.loop->work(i);
  std::lock_guard lock(mutex_);
  claim.loop->done += claim.end - claim.begin;
  if (claim.loop->done == claim.loop->count) loopFinished_.notify_all();
}

void WorkerPool::workerLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    workWaiting_.wait(lock, [this] { return stopping_ || oldest_ != nullptr; });
    if (stopping_) return;
    const Claim claim = claimLocked();
    lock.unlock();
    runClaim(claim);
    lock.lock();
  }
}

}  // namespace hl
