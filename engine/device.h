// The engine device's configuration behind one lock: any number of control connections and the
// tunnel runner may get and set at once.
#pragma once

#include <mutex>
#include <string_view>

#include "base/error.h"
#include "engine/device_config.h"
#include "engine/device_observer.h"
#include "engine/secret_text.h"
#include "engine/set_request.h"

namespace hl::engine {

class Device {
 public:
  // `observer`, when given, follows every applied set and fills in a get's live values.
  explicit Device(DeviceObserver* observer = nullptr) : observer_(observer) {}

  // The set operation on a whole text: "key=value" lines without "set=1" and without the closing
  // empty line; the last line feed may be missing. One transaction: an error changes nothing.
  // A request wrong in itself fails with ERROR_INVALID_PARAMETER in its chain (uapi_errno.h).
  Error set(std::string_view text);
  // Applies a parsed request as one transaction.
  Error apply(const SetRequest& request);
  // Hands the observer the current configuration again, as after a set.
  Error reapply();
  // The whole answer to a get.
  SecretText get() const;
  uint16_t listenPort() const;

 private:
  DeviceObserver* const observer_;
  mutable std::mutex mutex_;  // guards config_
  DeviceConfig config_;
};

}  // namespace hl::engine
