/*
 * Exercises the queue's capacity limit, blocking, closing and stopping with small queues and a
 * second thread.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace hl {
namespace {

TEST(BoundedQueue, TryPushRespectsCapacity) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.tryPop(), 2);
  EXPECT_EQ(q.tryPop(), std::nullopt);
}

TEST(BoundedQueue, BlockedPushGoesOnAfterPop) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.push(1));
  // Either thread may run first; the result is the same. Declared after the queue, the thread is
  // joined before the queue is destroyed.
  std::jthread producer([&] { EXPECT_TRUE(q.push(2)); });
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.pop(), 2);
}

TEST(BoundedQueue, CloseReleasesWaitersAndDrains) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.push(7));
  // The queue stays full, so this push can end only through close().
  std::jthread producer([&] { EXPECT_FALSE(q.push(8)); });
  q.close();
  producer.join();
  EXPECT_EQ(q.pop(), 7);
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(BoundedQueue, StopEndsBlockedPop) {
  BoundedQueue<int> q(1);
  std::jthread consumer([&](std::stop_token stop) { EXPECT_EQ(q.pop(stop), std::nullopt); });
  consumer.request_stop();
}

}  // namespace
}  // namespace hl
