// A driver library of the simulated machine that may be missing, or lack some functions.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "platform/library.h"

namespace hl {

class SimLibrary : public virtual LoadableLibrary {
 public:
  void setPresent(bool present);
  void removeFunction(std::string function);
  int loads() const;

  Error loadLibrary() override;
  Error getProcAddress(std::string_view function) override;

 private:
  mutable std::mutex mutex_;  // guards the fields below
  bool present_ = true;
  int loads_ = 0;
  std::set<std::string, std::less<>> missing_;
};

}  // namespace hl
