#include "platform/linux/posix_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/task.h"
#include "platform/linux/errno_error.h"

namespace hl {
namespace {

sigset_t consoleSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Result<std::unique_ptr<PosixSignals>> PosixSignals::create() {
  const sigset_t set = consoleSignals();
  UniqueFd signals(signalfd(-1, &set, SFD_CLOEXEC));
  if (!signals) return errnoError("signalfd", errno);
  UniqueFd wake(eventfd(0, EFD_CLOEXEC));
  if (!wake) return errnoError("eventfd", errno);
  // Only now: a source that cannot be made leaves the signals to their default action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return std::unique_ptr<PosixSignals>(new PosixSignals(std::move(signals), std::move(wake)));
}

PosixSignals::PosixSignals(UniqueFd signals, UniqueFd wake)
    : signals_(std::move(signals)), wake_(std::move(wake)) {
  waiter_ = startTask("signal waiter", [this](std::stop_token stop) { waitLoop(stop); });
}

PosixSignals::~PosixSignals() {
  waiter_.request_stop();
  const uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof one);
  if (waiter_.joinable()) waiter_.join();
}

void PosixSignals::add(BoundedQueue<ConsoleSignal>& queue) {
  std::lock_guard lock(mutex_);
  queues_.push_back(&queue);
}

void PosixSignals::remove(BoundedQueue<ConsoleSignal>& queue) {
  std::lock_guard lock(mutex_);
  // Pushes happen under the same lock, so once this returns the waiter no longer touches the queue
  // and its owner may destroy it.
  std::erase(queues_, &queue);
}

void PosixSignals::waitLoop(std::stop_token stop) {
  // Asleep until a signal comes or the owner goes away, which writes `wake_`.
  pollfd ready[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  while (!stop.stop_requested()) {
    if (poll(ready, 2, -1) <= 0 || (ready[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info;
    if (read(signals_.get(), &info, sizeof info) != sizeof info) continue;
    const ConsoleSignal console =
        info.ssi_signo == SIGINT ? ConsoleSignal::kInterrupt : ConsoleSignal::kTerminate;
    std::lock_guard lock(mutex_);
    for (BoundedQueue<ConsoleSignal>* queue : queues_) (void)queue->tryPush(console);
  }
}

}  // namespace hl
