// Shared libraries loaded at run time by file name, searched for in the program's own folder and
// then in the system's library folder only (never the current folder), with exports found by name.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace hl {

class DynamicLibrary {
 public:
  // Loads `fileName`; the system's error (126 when no such library can be found) on failure.
  static Result<DynamicLibrary> load(const std::string& fileName);
  // As load, but searching the system's library folder alone, for a library that the system
  // provides and that no copy beside the program may stand in for.
  static Result<DynamicLibrary> loadFromSystemFolder(const std::string& fileName);

  // The address of the export named `name`; the system's error (127 when there is none) on
  // failure. Valid while this library is loaded.
  Result<void*> find(const std::string& name) const;

 private:
  struct Unloader {
    void operator()(void* handle) const noexcept;
  };
  explicit DynamicLibrary(void* handle) : handle_(handle) {}

  std::unique_ptr<void, Unloader> handle_;
};

}  // namespace hl
