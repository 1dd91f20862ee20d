// A process-wide object of the module, made on first use and destroyed with the module, except
// while the whole process ends on a system that has ended every other thread by then (Windows
// ends them before it unloads modules; there the crash reporter pins the module, so the process's
// end is its only unload): the object's threads are gone, and joining them, or taking a lock that
// one of them held, would wait forever. The system reclaims everything then.
#pragma once

#include <memory>
#include <utility>

namespace hl::wardhook {

// True while the process ends and its other threads are already gone. Defined per system.
bool process_is_ending();

template <class T>
class module_global {
 public:
  template <class... Args>
  explicit module_global(Args&&... args) : object_(new T(std::forward<Args>(args)...)) {}
  ~module_global() {
    if (process_is_ending()) static_cast<void>(object_.release());
  }
  module_global(const module_global&) = delete;
  module_global& operator=(const module_global&) = delete;

  T& get() { return *object_; }

 private:
  std::unique_ptr<T> object_;
};

}  // namespace hl::wardhook
