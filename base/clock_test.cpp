/*
 * Runs the sleep and timer code against a clock the test moves by hand, plus one timer on the real
 * clock. The sleep tests wait for their thread to block before they move time or request the stop.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/timer.h"

namespace hl {
namespace {

using namespace std::chrono_literals;

TEST(SimClock, SleepEndsOnlyWhenTimeIsAdvanced) {
  SimClock clock;
  std::atomic<bool> woke{false};
  std::jthread sleeper([&] {
    EXPECT_TRUE(clock.sleepFor(4s));
    woke = true;
  });
  // If time moved before the sleep began, the 4s would be counted from a later start and the join
  // would hang.
  clock.awaitWaiters(1);
  clock.advance(3999ms);
  EXPECT_FALSE(woke);
  clock.advance(1ms);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.now(), 4s);
}

TEST(SimClock, StopInterruptsSleep) {
  SimClock clock;
  // The jthread passes its own stop token to a callable that takes one, so request_stop() below
  // reaches the sleep.
  std::jthread sleeper([&](std::stop_token stop) { EXPECT_FALSE(clock.sleepFor(1h, stop)); });
  clock.awaitWaiters(1);
  sleeper.request_stop();
  sleeper.join();
}

TEST(SimClock, UptimeFollowsTime) {
  SimClock clock(200s);
  clock.advance(41s);
  EXPECT_EQ(clock.uptime(), 241s);
}

TEST(Timer, FiresOnceAfterDeadline) {
  SimClock clock;
  std::atomic<int> fired{0};
  Timer timer(clock, [&] { ++fired; });
  clock.awaitWaiters(1);
  timer.reset(150ms);
  clock.advance(149ms);
  // 149ms + 1ms lands exactly on the 150ms deadline, which counts as reached.
  clock.advance(1ms);
  while (fired == 0) std::this_thread::yield();
  clock.awaitWaiters(1);  // back to waiting, disarmed
  clock.advance(1s);
  clock.awaitWaiters(1);
  EXPECT_EQ(fired, 1);
}

TEST(Timer, ResetPostponesAndStopCancels) {
  SimClock clock;
  std::atomic<int> fired{0};
  Timer timer(clock, [&] { ++fired; });
  timer.reset(150ms);
  clock.advance(100ms);
  timer.reset(150ms);  // now due at 250ms
  // Time is now 200ms: past the first deadline of 150ms, short of the new one at 250ms.
  clock.advance(100ms);
  clock.awaitWaiters(1);
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(timer.stop());
  clock.advance(1s);
  clock.awaitWaiters(1);
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(timer.stop());
}

TEST(Timer, RealClockFires) {
  RealClock clock;
  std::atomic<bool> fired{false};
  Timer timer(clock, [&] { fired = true; });
  timer.reset(1ms);
  while (!fired) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace hl
