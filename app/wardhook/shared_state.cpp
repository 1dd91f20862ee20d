#include "app/wardhook/shared_state.h"

#include "app/wardhook/module_global.h"
#include "base/per_thread.h"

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

// The copies live behind a thread key rather than in thread_local objects, which the Windows
// build cannot destroy safely (see base/per_thread.h). A copy keeps the tracker (and its expiry
// thread) alive, so the thread that runs the process's exit lets go of its own copy when this
// object goes: it is made on the first view, after the addon and the machine whose clock the
// tracker's thread reads, and so goes before them, as a thread_local copy would (unless the
// process ends with its threads already gone: see module_global.h).
class thread_copies {
 public:
  ~thread_copies() {
    if (!process_is_ending()) copies_.get() = thread_copy{};
  }
  thread_copy& mine() { return copies_.get(); }

 private:
  PerThread<thread_copy> copies_;
};

thread_copy& my_copy() {
  static thread_copies copies;
  return copies.mine();
}

}  // namespace

packet_view shared_state::view() const {
  const uint64_t generation = publish_generation.load(std::memory_order_acquire);
  thread_copy& copy = my_copy();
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
