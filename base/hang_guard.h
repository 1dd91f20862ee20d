// For tests: a stop token that is requested half a minute after the guard is made, unless the
// guard goes first. It ends a wait that would otherwise hang a failing test; it measures nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace hl {

class HangGuard {
 public:
  HangGuard()
      : deadline_([this](std::stop_token done) {
          std::mutex mutex;
          std::condition_variable_any never;
          std::unique_lock lock(mutex);
          if (!never.wait_for(lock, done, std::chrono::seconds(30), [] { return false; })) {
            giveUp_.request_stop();
          }
        }) {}

  std::stop_token token() const { return giveUp_.get_token(); }

 private:
  std::stop_source giveUp_;
  std::jthread deadline_;  // last: it uses giveUp_
};

}  // namespace hl
