// A reader-writer lock. MinGW's std::shared_mutex (winpthreads' rwlock) leaves two semaphores
// behind for every lock that was ever taken when it is destroyed, so Windows builds take the
// system's slim reader-writer lock, which holds no kernel object; other systems take the standard
// one.
#pragma once

#include <shared_mutex>  // std::shared_lock, for either

#ifdef _WIN32

namespace hl {

class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  void* lock_ = nullptr;  // an SRWLOCK, of a pointer's size; zero is its initial state
};

}  // namespace hl

#else

namespace hl {
using SharedMutex = std::shared_mutex;
}  // namespace hl

#endif
