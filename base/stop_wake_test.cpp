// A stop requested by another thread wakes a thread that waits with the stop token, every time.
// The waiting side unregisters its stop callback after the requester ran it, which hands over
// through a semaphore; a semaphore that loses a release leaves the waiter asleep for good.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <thread>

namespace hl {
namespace {

using namespace std::chrono_literals;

// One round's state, shared with the waiter, so that a waiter that never wakes can be left
// behind without it touching freed memory. A waiter that hangs may hang holding `mutex`: the
// test learns of its progress under a mutex of its own.
struct Round {
  std::mutex mutex;
  std::condition_variable_any stopWaiter;
  std::condition_variable changed;
  std::mutex reportMutex;
  std::condition_variable reported;
  bool waiting = false;
  bool woke = false;

  void report(bool& flag) {
    std::lock_guard lock(reportMutex);
    flag = true;
    reported.notify_all();
  }
};

// Waits with `lock` (held, on round.mutex) until `stop` is requested.
using StopWait = void (*)(Round& round, std::unique_lock<std::mutex>& lock, std::stop_token stop);

struct StopWaitCase {
  const char* name;
  StopWait wait;
};

const StopWaitCase kWaits[] = {
    {"ConditionVariableAnyWait",
     [](Round& round, std::unique_lock<std::mutex>& lock, std::stop_token stop) {
       round.stopWaiter.wait(lock, stop, [] { return false; });
     }},
    {"ConditionVariableAnyWaitUntil",
     [](Round& round, std::unique_lock<std::mutex>& lock, std::stop_token stop) {
       round.stopWaiter.wait_until(lock, stop, std::chrono::steady_clock::now() + 1h,
                                   [] { return false; });
     }},
    {"StopCallback",
     [](Round& round, std::unique_lock<std::mutex>& lock, std::stop_token stop) {
       // The callback takes the mutex, so the mutex is free while the callback is made and gone.
       lock.unlock();
       {
         std::stop_callback wake(stop, [&round] {
           std::lock_guard guard(round.mutex);
           round.changed.notify_all();
         });
         std::unique_lock inner(round.mutex);
         round.changed.wait(inner, [&stop] { return stop.stop_requested(); });
       }
       lock.lock();
     }},
};

void PrintTo(const StopWaitCase& wait, std::ostream* out) { *out << wait.name; }

class StopWake : public ::testing::TestWithParam<StopWaitCase> {};

TEST_P(StopWake, EveryRequestFromAnotherThreadWakesTheWaiter) {
  // A lost wake-up shows within a few dozen rounds where the semaphore can lose one.
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    auto round = std::make_shared<Round>();
    std::stop_source source;
    std::thread waiter([round, stop = source.get_token(), wait = GetParam().wait] {
      {
        std::unique_lock lock(round->mutex);
        round->report(round->waiting);
        wait(*round, lock, stop);
      }
      round->report(round->woke);
    });
    std::unique_lock lock(round->reportMutex);
    round->reported.wait(lock, [&] { return round->waiting; });
    // The waiter lets go of the mutex only inside its wait.
    { const std::lock_guard waiting(round->mutex); }
    source.request_stop();
    if (!round->reported.wait_for(lock, 10s, [&] { return round->woke; })) {
      waiter.detach();
      FAIL() << "round " << i << ": the waiter never woke after the stop request";
    }
    lock.unlock();
    waiter.join();
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, StopWake, ::testing::ValuesIn(kWaits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hl
