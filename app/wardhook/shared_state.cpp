#include "app/wardhook/shared_state.h"

namespace hl::wardhook {
namespace {

// One per thread: the references a packet thread works with between publications.
struct thread_copy {
  const shared_state* state = nullptr;
  uint64_t generation = 0;
  std::shared_ptr<const internet_interfaces> interfaces;
  std::shared_ptr<const std::u16string> our_apps_path;
  std::shared_ptr<connection_tracker> tracker;
};

// thread_local, not a PerThread: the copy keeps the tracker (and its expiry thread) alive, and
// only a thread_local copy is dropped when the main thread exits, before the statics that the
// tracker's thread still uses go. Not yet safe in the Windows build (see base/per_thread.h).
thread_local thread_copy copy;

}  // namespace

packet_view shared_state::view() const {
  const uint64_t generation = publish_generation.load(std::memory_order_acquire);
  if (copy.state != this || copy.generation != generation) {
    copy.interfaces = interfaces.load();
    copy.our_apps_path = our_apps_path.load();
    copy.tracker = tracker.load();
    copy.state = this;
    copy.generation = generation;
  }
  return {kill_switch.load(std::memory_order_relaxed), copy.interfaces.get(),
          copy.our_apps_path.get(), copy.tracker.get()};
}

}  // namespace hl::wardhook
