/*
 * Opens the driver once, then hands it a fresh copy of the collected rules on each apply.
 */
#include "app/wardhook/static_filter_table.h"

#include <stdexcept>

namespace hl::wardhook {

static_filter_table::static_filter_table(NdisApi& ndis) {
  auto driver = ndis.openDriver();
  if (!driver) throw std::runtime_error("Windows Packet Filter driver is not available!");
  driver_ = std::move(*driver);
}

bool static_filter_table::apply() {
  // Working on a copy keeps the closing rule out of rules_, so rules added after an apply still
  // come before it.
  std::vector<StaticFilter> table = rules_;
  StaticFilter pass_everything;
  pass_everything.direction = FilterDirection::kBoth;
  pass_everything.action = FilterAction::kPass;
  table.push_back(pass_everything);
  return driver_->setPacketFilterTable(table);
}

}  // namespace hl::wardhook
