// The test build's host: the simulated default machine on a simulated clock, with exports that
// change the machine and step the reinit worker. Never part of the shipped module.
#include <optional>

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
  SimClock clock;
  SimOwnerTables owner_tables;
  std::optional<SimAdapter> vpn;  // used on the JavaScript thread
  uint64_t pauses_seen = 0;       // likewise
};

// Runs a test export's body; nothing it throws may reach the host.
template <class Body>
napi_value guarded(Body&& body) {
  try {
    body();
  } catch (...) {
  }
  return nullptr;
}

sim_machine& machine() {
  static sim_machine instance;
  return instance;
}

// A VPN adapter whose default routes undercut the Ethernet adapter's, added as one change.
napi_value add_vpn(napi_env, napi_callback_info) {
  return guarded([] {
    sim_machine& m = machine();
    if (m.vpn) return;
    SimAdapter vpn;
    vpn.alias = u"hushlink";
    vpn.type = if_type::kTunnel;
    vpn.ipv4Metric = 5;
    vpn.ipv6Metric = 5;
    m.network.holdNotifications(true);
    m.vpn = m.network.addAdapter(vpn);
    m.network.addAddress(m.vpn->luid, {*IpAddress::parseV4("10.8.0.2"), 32});
    m.network.addAddress(m.vpn->luid, {*IpAddress::parseV6("fd00::2", false), 128});
    m.network.addRoute({m.vpn->luid, 0, {IpAddress(), 0}, IpAddress(), 0});
    m.network.addRoute({m.vpn->luid,
                        0,
                        {*IpAddress::parseV6("::", false), 0},
                        *IpAddress::parseV6("::", false),
                        0});
    m.network.holdNotifications(false);
  });
}

napi_value remove_vpn(napi_env, napi_callback_info) {
  return guarded([] {
    sim_machine& m = machine();
    if (m.vpn) m.network.removeAdapter(m.vpn->luid);
    m.vpn.reset();
  });
}

// Delivers the route changes raised so far and lets the worker run every pass that is due,
// moving the simulated clock over each pause.
napi_value run_worker(napi_env, napi_callback_info) {
  return guarded([] {
    sim_machine& m = machine();
    m.network.awaitNotifications();
    for (;;) {
      const uint64_t pauses = module_addon().filters().await_worker(m.pauses_seen);
      if (pauses == m.pauses_seen) return;
      m.pauses_seen = pauses;
      m.clock.advance(controller::kPassPause);
    }
  });
}

napi_value unload_driver(napi_env, napi_callback_info) {
  return guarded([] { machine().ndis.setDriverLoaded(false); });
}

}  // namespace

module_host& host() {
  static module_host instance{{machine().network, machine().ndis, machine().clock}, machine().owner_tables};
  return instance;
}

void define_host_exports(napi_env env, napi_value exports) {
  const napi_property_descriptor properties[] = {
      {"simAddVpn", nullptr, add_vpn, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"simRemoveVpn", nullptr, remove_vpn, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"simRunWorker", nullptr, run_worker, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"simUnloadDriver", nullptr, unload_driver, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, std::size(properties), properties);
}

}  // namespace hl::wardhook
