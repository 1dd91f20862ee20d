// Driver libraries loaded at run time (LoadLibraryEx from the program's folder or the system
// folder), with functions bound by name on first use.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hl {

class LoadableLibrary {
 public:
  virtual ~LoadableLibrary() = default;
  // LoadLibraryEx; the system's error on failure.
  virtual Error loadLibrary() = 0;
  // GetProcAddress of a loaded library; the system's error on failure.
  virtual Error getProcAddress(std::string_view function) = 0;
};

// Loads the library on first use and binds each function on first use, with the error texts the
// callers report. Thread-safe.
class LazyLibrary {
 public:
  LazyLibrary(LoadableLibrary& library, std::string fileName, std::function<void()> onLoaded = {})
      : library_(library), fileName_(std::move(fileName)), onLoaded_(std::move(onLoaded)) {}

  // Loads the library if needed and binds `function`.
  Error require(std::string_view function) {
    std::lock_guard lock(mutex_);
    if (!loaded_) {
      if (Error error = library_.loadLibrary()) {
        return Error::wrap("Error loading " + fileName_ + " DLL",
                           Error::wrap("Unable to load library", error));
      }
      loaded_ = true;
      if (onLoaded_) onLoaded_();
    }
    if (bound_.contains(function)) return {};
    if (Error error = library_.getProcAddress(function)) {
      return Error::wrap("Error getting " + std::string(function) + " address", error);
    }
    bound_.emplace(function);
    return {};
  }

 private:
  LoadableLibrary& library_;
  const std::string fileName_;
  const std::function<void()> onLoaded_;
  std::mutex mutex_;  // guards loaded_ and bound_
  bool loaded_ = false;
  std::set<std::string, std::less<>> bound_;
};

}  // namespace hl
