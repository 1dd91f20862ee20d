/*
 * Keeps one library loaded and hands out its function addresses, with one mutex guarding both the
 * library and the cache of found names.
 */
#include "platform/windows/driver_library.h"

namespace hl {

Error DriverLibrary::load() {
  std::lock_guard lock(mutex_);
  if (library_) return {};
  Result<DynamicLibrary> library = DynamicLibrary::load(fileName_);
  if (!library) return library.error();
  library_.emplace(std::move(*library));
  return {};
}

bool DriverLibrary::loaded() const {
  std::lock_guard lock(mutex_);
  return library_.has_value();
}

Result<void*> DriverLibrary::address(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!library_) return Error::system(win::kModNotFound);
  if (auto it = found_.find(name); it != found_.end()) return it->second;
  Result<void*> found = library_->find(std::string(name));
  if (!found) return found.error();
  // Only successful lookups are cached, so a missing name is searched for again on the next call.
  found_.emplace(std::string(name), *found);
  return *found;
}

}  // namespace hl
