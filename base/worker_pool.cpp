#include "base/worker_pool.h"

#include <algorithm>

#include "base/task.h"

namespace hl {
namespace {

// Yields until `ready` holds or WorkerPool::kLinger has passed; true when it holds.
bool lingerUntil(FunctionRef<bool()> ready) {
  const auto until = std::chrono::steady_clock::now() + WorkerPool::kLinger;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

// One forEach call, on its caller's stack: it lives until its last item has run.
struct WorkerPool::Loop {
  FunctionRef<void(size_t)> work;
  size_t count;
  size_t chunk;
  size_t claimed = 0;            // items handed out
  std::atomic<size_t> done = 0;  // items run; changed under the lock, read also without it
  Loop* newer = nullptr;
};

WorkerPool::WorkerPool(size_t workers) {
  try {
    workers_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) {
      workers_.push_back(startTask("worker", [this](std::stop_token) { workerLoop(); }));
    }
  } catch (...) {
    stop();  // the workers already started would wait for work for ever
    throw;
  }
}

WorkerPool::~WorkerPool() {
  stop();
}

void WorkerPool::stop() {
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
  queued_.store(true, std::memory_order_relaxed);
  const size_t helpers = std::min(workers_.size(), (count + chunk - 1) / chunk - 1);
  for (size_t i = 0; i < helpers; ++i) workWaiting_.notify_one();
  // The caller works on its own loop's chunks, and on older loops' while they come first.
  while (loop.claimed < loop.count) {
    const Claim claim = claimLocked();
    lock.unlock();
    runClaim(claim);
    lock.lock();
  }
  // What is left runs on the workers, and takes a chunk's time at most: worth waiting for awake.
  lock.unlock();
  if (lingerUntil([&] { return loop.done.load() == loop.count; })) return;
  lock.lock();
  loopFinished_.wait(lock, [&] { return loop.done.load() == loop.count; });
}

WorkerPool::Claim WorkerPool::claimLocked() {
  Loop* loop = oldest_;
  const Claim claim{loop, loop->claimed, std::min(loop->count, loop->claimed + loop->chunk)};
  loop->claimed = claim.end;
  if (loop->claimed == loop->count) {
    oldest_ = loop->newer;
    if (oldest_ == nullptr) {
      newest_ = nullptr;
      queued_.store(false, std::memory_order_relaxed);
    }
  }
  return claim;
}

void WorkerPool::runClaim(const Claim& claim) noexcept {
  for (size_t i = claim.begin; i < claim.end; ++i) claim.loop->work(i);
  std::lock_guard lock(mutex_);
  // The loop's caller may return as soon as the count is complete: nothing touches it after.
  const size_t count = claim.loop->count;
  if (claim.loop->done.fetch_add(claim.end - claim.begin) + (claim.end - claim.begin) == count) {
    loopFinished_.notify_all();
  }
}

void WorkerPool::workerLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (oldest_ == nullptr && !stopping_) {
      lock.unlock();
      (void)lingerUntil([this] { return queued_.load(std::memory_order_relaxed); });
      lock.lock();
    }
    workWaiting_.wait(lock, [this] { return stopping_ || oldest_ != nullptr; });
    if (stopping_) return;
    const Claim claim = claimLocked();
    lock.unlock();
    runClaim(claim);
    lock.lock();
  }
}

}  // namespace hl
