// Fault injection for the simulated machine: a named operation fails with a chosen Windows error
// on its Nth call.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hl {

class SimFaults {
 public:
  // The `nth` call of `operation` from now on (1 = the next one) fails with `code`.
  void inject(const std::string& operation, int nth, uint32_t code);
  // Counts one call of `operation`; the error it must fail with, if any.
  std::optional<uint32_t> onCall(const std::string& operation);
  // Calls of `operation` counted so far.
  int calls(const std::string& operation) const;

 private:
  struct Planned {
    int call;
    uint32_t code;
  };
  struct Operation {
    int calls = 0;
    std::vector<Planned> planned;
  };
  mutable std::mutex mutex_;  // guards operations_
  std::map<std::string, Operation> operations_;
};

}  // namespace hl
