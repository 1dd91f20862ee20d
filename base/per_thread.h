// One object per thread, made on the thread's first use and destroyed when the thread ends.
//
// A thread_local object with a destructor is not safe in the Windows build: MinGW's emulated TLS
// frees a thread's storage before it runs such destructors, so they work on freed memory. A
// PerThread keeps its objects on the heap behind a thread key instead, whose destructor runs while
// everything it needs is still there. Unlike a thread_local object, the object of the thread that
// runs main() is not destroyed when the process exits: keep nothing there that must end first.
#pragma once

#include <pthread.h>

#include <cstdlib>

namespace hl {

template <class T>
class PerThread {
 public:
  PerThread() {
    if (pthread_key_create(&key_, &destroy) != 0) std::abort();  // out of keys: nothing to do
  }
  // The objects of threads still running stay theirs; only the key goes.
  ~PerThread() { pthread_key_delete(key_); }
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // The calling thread's object.
  T& get() {
    if (void* object = pthread_getspecific(key_)) return *static_cast<T*>(object);
    T* object = new T();
    pthread_setspecific(key_, object);
    return *object;
  }

 private:
  static void destroy(void* object) { delete static_cast<T*>(object); }

  pthread_key_t key_;
};

}  // namespace hl
