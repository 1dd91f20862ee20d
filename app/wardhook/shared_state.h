// The state that packet threads read while the JavaScript thread and controller passes replace
// it. Each replaceable value is published as a whole behind a shared pointer. Writers and the
// control plane take a reference under a short lock; packet threads use `view()`, which keeps a
// per-thread copy of the references and takes the lock only after something was published, so
// the per-packet path takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/wardhook/connection_tracker.h"
#include "app/wardhook/internet_interfaces.h"

namespace hl::wardhook {

// Bumped after every publication in the process, so that a per-thread copy knows it is stale.
inline std::atomic<uint64_t> publish_generation{1};

template <class T>
class published {
 public:
  explicit published(std::shared_ptr<T> initial = {}) : value_(std::move(initial)) {
    publish_generation.fetch_add(1, std::memory_order_release);
  }

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Installs `value` and hands back the previous one.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    {
      std::lock_guard lock(mutex_);
      value_.swap(value);
    }
    publish_generation.fetch_add(1, std::memory_order_release);
    return value;
  }

 private:
  mutable std::mutex mutex_;  // held only to copy or swap the pointer
  std::shared_ptr<T> value_;
};

struct shared_state;

// What one packet callback reads: one consistent set of values, alive while the callback runs
// (the calling thread holds references to them until it next looks after a publication).
struct packet_view {
  bool kill_switch = false;
  const internet_interfaces* interfaces = nullptr;  // never null
  const std::u16string* our_apps_path = nullptr;   // never null
  connection_tracker* tracker = nullptr;            // null while nothing filters
};

struct shared_state {
  std::atomic<bool> kill_switch{false};
  std::atomic<bool> started{false};
  // Lower-cased path prefix of the client's own applications.
  published<const std::u16string> our_apps_path{std::make_shared<const std::u16string>()};
  // The last successful detection; zeroed at load.
  published<const internet_interfaces> interfaces{std::make_shared<const internet_interfaces>()};
  // The tracker of the running filters; none while nothing filters. A replaced tracker is
  // stopped at once and freed when the last packet thread lets go of it.
  published<connection_tracker> tracker;

  // The calling thread's view of this state, refreshed when anything was published since its
  // last look. Valid until the thread's next call.
  packet_view view() const;
};

}  // namespace hl::wardhook
