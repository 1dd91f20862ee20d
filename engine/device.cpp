/*
 * Parses a set's text without the lock, then checks the request against the current configuration
 * and applies it in one hold of the lock, so that no other set comes between. With an observer,
 * the change is made on a copy that replaces config_ only once the observer accepts it.
 */
#include "engine/device.h"

#include "engine/get_text.h"
#include "engine/set_apply.h"
#include "engine/uapi_errno.h"

namespace hl::engine {

Error Device::set(std::string_view text) {
  // Parsed outside the lock: a large request does not hold up readers.
  SetParser parser;
  while (!text.empty() && !parser.tooLarge()) {
    const size_t end = text.find('\n');
    parser.addLine(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  auto request = parser.finish();
  if (!request) return invalidRequest(request.error());
  return apply(*request);
}

Error Device::apply(const SetRequest& request) {
  std::lock_guard lock(mutex_);
  if (auto error = checkSetRequest(config_, request)) return invalidRequest(std::move(error));
  if (observer_ == nullptr) {
    applySetRequest(config_, request);
    return {};
  }
  DeviceConfig next = config_;
  applySetRequest(next, request);
  // The observer runs with mutex_ held, and the mutex is not recursive, so it must not call back
  // into this Device.
  if (Error error = observer_->configurationChanged(next)) return error;
  config_ = std::move(next);
  return {};
}

Error Device::reapply() {
  std::lock_guard lock(mutex_);
  return observer_ != nullptr ? observer_->configurationChanged(config_) : Error();
}

uint16_t Device::listenPort() const {
  std::lock_guard lock(mutex_);
  return config_.listenPort;
}

SecretText Device::get() const {
  std::lock_guard lock(mutex_);
  return uapiGetAnswer(config_, observer_);
}

}  // namespace hl::engine
