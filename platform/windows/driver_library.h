// A driver's user-mode library (wintun.dll, wireguard.dll), loaded at run time through the one
// loader, with its exports found by name and kept.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/dynamic_library.h"

namespace hl {

class DriverLibrary {
 public:
  explicit DriverLibrary(std::string fileName) : fileName_(std::move(fileName)) {}

  // Loads the library once; later calls return at once. The system's error on failure.
  Error load();
  bool loaded() const;
  // The export named `name`, found now if not yet: the system's error (127) when the library
  // lacks it, ERROR_MOD_NOT_FOUND before the library is loaded. Thread-safe.
  Result<void*> address(std::string_view name);
  template <class Function>
  Result<Function> function(std::string_view name) {
    Result<void*> found = address(name);
    if (!found) return found.error();
    return reinterpret_cast<Function>(*found);
  }

 private:
  const std::string fileName_;
  mutable std::mutex mutex_;  // guards library_ and found_
  std::optional<DynamicLibrary> library_;
  std::map<std::string, void*, std::less<>> found_;
};

// Finds a set of exports into their slots, each by name, keeping the first failure: the set is
// found whole, or the error says which export was missing first.
class ExportFinder {
 public:
  explicit ExportFinder(DriverLibrary& library) : library_(library) {}

  template <class Function>
  void operator()(Function& slot, std::string_view name) {
    if (error_) return;
    Result<Function> found = library_.function<Function>(name);
    if (found) {
      slot = *found;
    } else {
      error_ = found.error();
    }
  }
  const Error& error() const { return error_; }

 private:
  DriverLibrary& library_;
  Error error_;
};

}  // namespace hl
