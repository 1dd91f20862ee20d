/*
 * Exercises WorkerPool::forEach from outside: each item runs exactly once before the call returns,
 * items really overlap in time, and concurrent callers don't disturb each other's loops.
 */
#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace hl {
namespace {

TEST(WorkerPool, RunsEveryItemOnceBeforeReturning) {
  struct Case {
    size_t workers, count, chunk;
  };
  // No workers, no items, or a count within one chunk keeps the work on the caller. 65 items in
  // chunks of 8 leave a last chunk of one, and a chunk of 0 is raised to 1.
  for (const Case c : {Case{0, 5, 8}, Case{2, 0, 8}, Case{2, 1, 8}, Case{2, 8, 8}, Case{2, 65, 8},
                       Case{1, 100, 1}, Case{3, 64, 0}, Case{2, 1000, 7}}) {
    SCOPED_TRACE(testing::Message()
                 << c.workers << " workers, " << c.count << " items, chunk " << c.chunk);
    WorkerPool pool(c.workers);
    std::vector<std::atomic<int>> runs(c.count);
    pool.forEach(
        c.count, [&](size_t i) { runs[i].fetch_add(1); }, c.chunk);
    for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
  }
}

TEST(WorkerPool, ItemsRunOnSeveralThreadsAtOnce) {
  // Each item waits for the other to start: they finish only if they run side by side.
  WorkerPool pool(1);
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  std::vector<bool> metTheOther(2, false);
  // With a chunk of 1, two items exceed one chunk, so the loop is queued and the single worker can
  // take one item while the caller runs the other.
  pool.forEach(
      2,
      [&](size_t i) {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        // The wait releases the mutex so the other item can start; the time limit turns a pool
        // that runs items one after another into a failed expectation instead of a hang.
        metTheOther[i] =
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return started == 2; });
      },
      1);
  EXPECT_TRUE(metTheOther[0]);
  EXPECT_TRUE(metTheOther[1]);
}

TEST(WorkerPool, CallersOnSeveralThreadsEachGetTheirWholeLoop) {
  WorkerPool pool(2);
  constexpr size_t kCallers = 4, kRounds = 200, kItems = 64;
  std::vector<std::jthread> callers;
  std::atomic<int> wrong{0};
  for (size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (size_t round = 0; round < kRounds; ++round) {
        std::vector<int> runs(kItems, 0);  // plain ints: the pool must order them before return
        pool.forEach(
            kItems, [&](size_t i) { ++runs[i]; }, 4);
        for (const int n : runs) wrong.fetch_add(n == 1 ? 0 : 1);
      }
    });
  }
  // Joins the callers, so the count of wrong items is final when it is read.
  callers.clear();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace hl
