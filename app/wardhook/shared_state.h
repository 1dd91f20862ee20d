// The state that packet threads read while the JavaScript thread and controller passes replace
// it. Each replaceable value is published as a whole behind a shared pointer: a reader takes a
// reference under a short lock and keeps a consistent value alive for as long as it uses it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "app/wardhook/connection_tracker.h"
#include "app/wardhook/internet_interfaces.h"

namespace hl::wardhook {

template <class T>
class published {
 public:
  explicit published(std::shared_ptr<T> initial = {}) : value_(std::move(initial)) {}

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Installs `value` and hands back the previous one.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_.swap(value);
    return value;
  }

 private:
  mutable std::mutex mutex_;  // held only to copy or swap the pointer
  std::shared_ptr<T> value_;
};

struct shared_state {
  std::atomic<bool> kill_switch{false};
  std::atomic<bool> started{false};
  // Lower-cased path prefix of the client's own applications.
  published<const std::u16string> our_apps_path{std::make_shared<const std::u16string>()};
  // The last successful detection; zeroed at load.
  published<const internet_interfaces> interfaces{std::make_shared<const internet_interfaces>()};
  // The tracker of the running filters; none while nothing filters.
  published<connection_tracker> tracker;
};

}  // namespace hl::wardhook
