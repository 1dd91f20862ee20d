// The shipped module's host: the simulated default machine with the real clock.
#include "app/wardhook/module_global.h"
#include "app/wardhook/module_host.h"

#include "base/clock.h"
#include "platform/sim/sim_ndisapi.h"
#include "platform/sim/sim_network.h"
#include "platform/sim/sim_owner_tables.h"

namespace hl::wardhook {
namespace {

struct sim_machine {
  sim_machine() { network.addDefaultEthernet(); }
  SimNetwork network;
  SimNdis ndis{network};
  RealClock clock;
  SimOwnerTables owner_tables;
};

}  // namespace

module_host& host() {
  static module_global<sim_machine> global;
  sim_machine& machine = global.get();
  static module_host instance{{machine.network, machine.ndis, machine.clock}, machine.owner_tables};
  return instance;
}

void define_host_exports(napi_env, napi_value) {}

}  // namespace hl::wardhook
