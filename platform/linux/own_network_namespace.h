// For tests: the calling thread in a network namespace of its own (which needs root), and back in
// the one it came from when the object goes.
#pragma once

#include <fcntl.h>
#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/unique_fd.h"

namespace hl {

class OwnNetworkNamespace {
 public:
  OwnNetworkNamespace() : original_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (!original_ || unshare(CLONE_NEWNET) != 0) {
      failure_ = std::strerror(errno);
      original_ = UniqueFd();
    }
  }
  ~OwnNetworkNamespace() {
    // A thread left in the test's namespace would run every later test there.
    if (original_ && setns(original_.get(), CLONE_NEWNET) != 0) std::abort();
  }
  OwnNetworkNamespace(const OwnNetworkNamespace&) = delete;
  OwnNetworkNamespace& operator=(const OwnNetworkNamespace&) = delete;

  bool entered() const { return static_cast<bool>(original_); }
  // Why the namespace could not be entered.
  const std::string& failure() const { return failure_; }

 private:
  UniqueFd original_;  // the namespace to return to; empty when none was entered
  std::string failure_;
};

}  // namespace hl
