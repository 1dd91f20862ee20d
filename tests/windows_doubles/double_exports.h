// A test's hold on a double's own exports: the double is the library the backend loaded, so the
// test finds its test exports in the same module.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "platform/dynamic_library.h"

namespace driver_double {

class DoubleExports {
 public:
  explicit DoubleExports(const std::string& fileName)
      : library_(hl::DynamicLibrary::load(fileName)) {}

  // The export `name` as a `Function`; fails the test when the double lacks it.
  template <class Function>
  Function get(const std::string& name) const {
    if (!library_) {
      ADD_FAILURE() << "the double is not loadable: " << library_.error().message();
      return nullptr;
    }
    hl::Result<void*> found = library_->find(name);
    if (!found) {
      ADD_FAILURE() << "the double lacks " << name;
      return nullptr;
    }
    return reinterpret_cast<Function>(*found);
  }

 private:
  hl::Result<hl::DynamicLibrary> library_;
};

}  // namespace driver_double
