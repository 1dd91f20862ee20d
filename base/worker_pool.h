// A few threads that share the work of a loop with the thread that runs it: each call hands its
// items out in chunks and returns once every item has run, so the caller keeps the order of what
// it does with the results, whatever order the items ran in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "base/function_ref.h"

namespace hl {

class WorkerPool {
 public:
  // `workers` threads besides the callers; with none, every call runs its items itself.
  explicit WorkerPool(size_t workers);
  // Joins the workers. No call may be running.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs work(i) for every i below `count`, on the calling thread and on the workers, `chunk`
  // items at a time, and returns when all have run. Several threads may call at once; their loops
  // are served in the order they came. `work` must not throw.
  void forEach(size_t count, FunctionRef<void(size_t)> work, size_t chunk = kDefaultChunk);

  static constexpr size_t kDefaultChunk = 8;
  // How long a worker out of work keeps looking for more, and a caller for its loop's last items,
  // before it sleeps: waking a sleeping thread can take longer than a whole loop, while loops come
  // in quick succession under load.
  static constexpr std::chrono::microseconds kLinger{50};

 private:
  struct Loop;
  struct Claim {
    Loop* loop = nullptr;
    size_t begin = 0, end = 0;
  };

  void workerLoop();
  // Ends and joins the workers.
  void stop();
  // Under the lock: the next chunk of the oldest loop, which leaves the queue with its last chunk.
  Claim claimLocked();
  // Runs a claimed chunk and counts it done; the loop may be gone once this returns. A throwing
  // item ends the process rather than leave its caller waiting.
  void runClaim(const Claim& claim) noexcept;

  std::mutex mutex_;                      // guards the fields below, and each Loop's counts
  std::condition_variable workWaiting_;   // a loop was queued, or the pool is stopping
  std::condition_variable loopFinished_;  // a loop's last item ran
  Loop* oldest_ = nullptr;                // the queue of loops with unclaimed items
  Loop* newest_ = nullptr;
  std::atomic<bool> queued_{false};  // oldest_ is set: read without the lock
  bool stopping_ = false;
  std::vector<std::jthread> workers_;  // last: they use everything above
};

}  // namespace hl
