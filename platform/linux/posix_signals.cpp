/*
 * Turns SIGINT and SIGTERM into queue entries. The constructor blocks both signals so they stay
 * pending, and a waiter task collects them with sigtimedwait and pushes each to the registered
 * queues, under the lock that guards the list.
 */
#include "platform/linux/posix_signals.h"

#include <signal.h>

#include <ctime>

#include "base/task.h"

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

PosixSignals::PosixSignals() {
  const sigset_t set = consoleSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter_ = startTask("signal waiter", [this](std::stop_token stop) { waitLoop(stop); });
}

PosixSignals::~PosixSignals() {
  waiter_.request_stop();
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
  const sigset_t set = consoleSignals();
  // A short timeout lets the task notice that its owner is going away.
  const timespec timeout{0, 100'000'000};
  while (!stop.stop_requested()) {
    const int signal = sigtimedwait(&set, nullptr, &timeout);
    // Also taken on a timeout or an interrupted wait, where the result is -1.
    if (signal != SIGINT && signal != SIGTERM) continue;
    const ConsoleSignal console =
        signal == SIGINT ? ConsoleSignal::kInterrupt : ConsoleSignal::kTerminate;
    std::lock_guard lock(mutex_);
    for (BoundedQueue<ConsoleSignal>* queue : queues_) (void)queue->tryPush(console);
  }
}

}  // namespace hl
