/*
 * Stands in for loading a library and looking up its functions, reporting a missing module or
 * procedure as the test arranged.
 */
#include "platform/sim/sim_library.h"

namespace hl {

void SimLibrary::setPresent(bool present) {
  std::lock_guard lock(mutex_);
  present_ = present;
}

void SimLibrary::removeFunction(std::string function) {
  std::lock_guard lock(mutex_);
  missing_.insert(std::move(function));
}

int SimLibrary::loads() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

Error SimLibrary::loadLibrary() {
  std::lock_guard lock(mutex_);
  if (!present_) return Error::system(win::kModNotFound);
  // Failed attempts return before this, so loads() counts successful loads only.
  ++loads_;
  return {};
}

Error SimLibrary::getProcAddress(std::string_view function) {
  std::lock_guard lock(mutex_);
  if (missing_.contains(function)) return Error::system(win::kProcNotFound);
  return {};
}

}  // namespace hl
