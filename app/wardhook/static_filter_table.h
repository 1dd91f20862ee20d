// The kit's static filter table: rules collected in user mode and loaded into the driver as one
// table, closed by a rule that passes everything else.
#pragma once

#include <memory>
#include <vector>

#include "platform/ndisapi.h"

namespace hl::wardhook {

class static_filter_table {
 public:
  // Opens the driver; throws std::runtime_error "Windows Packet Filter driver is not available!"
  // when it is not loaded.
  explicit static_filter_table(NdisApi& ndis);

  void clear() { rules_.clear(); }
  void add(const StaticFilter& rule) { rules_.push_back(rule); }
  // Loads the rules plus the final pass rule; false when the driver refused the table.
  bool apply();

 private:
  std::unique_ptr<NdisDriver> driver_;
  std::vector<StaticFilter> rules_;
};

}  // namespace hl::wardhook
