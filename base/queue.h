// A small bounded queue between tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/doorbell.h"

namespace hl {

template <class T>
class BoundedQueue {
 public:
  // `doorbell`, when given, rings after every push and at close.
  explicit BoundedQueue(size_t capacity, Doorbell* doorbell = nullptr)
      : capacity_(capacity), doorbell_(doorbell) {}

  // Blocks while the queue is full; false when the queue was closed or `stop` requested.
  bool push(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    notFull_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    ringLocked();
    return true;
  }

  // Never blocks: false when the queue is full or closed.
  bool tryPush(T item) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    ringLocked();
    return true;
  }

  // Blocks until an item arrives; nothing when the queue is closed and drained or `stop` is
  // requested.
  std::optional<T> pop(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    notEmpty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
    return takeLocked();
  }

  std::optional<T> tryPop() {
    std::lock_guard lock(mutex_);
    return takeLocked();
  }

  // Wakes every waiter; later pushes fail, pops drain what is left.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
    ringLocked();
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  // The doorbell has its own lock, taken after ours; it never calls back into the queue.
  void ringLocked() {
    if (doorbell_ != nullptr) doorbell_->ring();
  }

  const size_t capacity_;
  Doorbell* const doorbell_;
  mutable std::mutex mutex_;  // guards items_ and closed_
  std::condition_variable_any notEmpty_, notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace hl
