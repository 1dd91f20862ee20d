#include "base/per_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace hl {
namespace {

std::atomic<int> destroyed{0};
std::atomic<int> damaged{0};

// Holds heap memory, as the objects kept per thread do, and checks at its end that it is intact.
struct Tracked {
  static constexpr uint64_t kIntact = 0x5EA1ED0B1EC7ull;
  uint64_t seal = kIntact;
  std::shared_ptr<std::string> text = std::make_shared<std::string>(100, 'x');
  ~Tracked() {
    if (seal != kIntact || !text || text->size() != 100) damaged++;
    destroyed++;
  }
};

TEST(PerThread, AThreadKeepsItsObjectWhichIsDestroyedIntactWhenTheThreadEnds) {
  static PerThread<Tracked> perThread;
  destroyed = 0;
  damaged = 0;
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([] {
      Tracked& first = perThread.get();
      EXPECT_EQ(&perThread.get(), &first);
      // Heap traffic after the object exists, so that freed storage would be reused.
      for (int n = 0; n < 100; ++n) std::make_unique<std::string>(64 + n, 'y');
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(destroyed.load(), kThreads);
  EXPECT_EQ(damaged.load(), 0);
}

}  // namespace
}  // namespace hl
