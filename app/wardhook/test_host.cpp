// The test build's host: the simulated default machine on a simulated clock, with exports that
// change the machine and step the reinit worker. Never part of the shipped module.
#include <optional>
#include <string>
#include <vector>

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
  static module_global<sim_machine> instance;
  return instance.get();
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

// The call's arguments when there are exactly `count`; a TypeError naming `usage` otherwise.
bool arguments(napi_env env, napi_callback_info info, napi_value* out, size_t count,
               const char* usage) {
  size_t argc = count;
  if (napi_get_cb_info(env, info, &argc, out, nullptr, nullptr) == napi_ok && argc == count) {
    return true;
  }
  napi_throw_type_error(env, nullptr, usage);
  return false;
}

std::optional<uint32_t> uint_of(napi_env env, napi_value value) {
  uint32_t n;
  if (napi_get_value_uint32(env, value, &n) != napi_ok) return std::nullopt;
  return n;
}

std::optional<std::u16string> text_of(napi_env env, napi_value value) {
  size_t length = 0;
  if (napi_get_value_string_utf16(env, value, nullptr, 0, &length) != napi_ok) return std::nullopt;
  std::vector<char16_t> buffer(length + 1);
  if (napi_get_value_string_utf16(env, value, buffer.data(), buffer.size(), &length) != napi_ok) {
    return std::nullopt;
  }
  return std::u16string(buffer.data(), length);
}

std::optional<IpAddress> address_of(napi_env env, napi_value value) {
  char text[64];
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, text, sizeof text, &length) != napi_ok) {
    return std::nullopt;
  }
  return IpAddress::parse(std::string_view(text, length), false);
}

// simAddTcpOwner(pid, modulePath, local, localPort, remote, remotePort): a process and one TCP
// connection it owns in the owner-module tables.
napi_value add_tcp_owner(napi_env env, napi_callback_info info) {
  return guarded([&] {
    constexpr const char* usage =
        "simAddTcpOwner(pid, modulePath, local, localPort, remote, remotePort)";
    napi_value args[6];
    if (!arguments(env, info, args, 6, usage)) return;
    const auto pid = uint_of(env, args[0]);
    const auto path = text_of(env, args[1]);
    const auto local = address_of(env, args[2]);
    const auto local_port = uint_of(env, args[3]);
    const auto remote = address_of(env, args[4]);
    const auto remote_port = uint_of(env, args[5]);
    if (!pid || !path || !local || !local_port || *local_port > 0xffff || !remote ||
        !remote_port || *remote_port > 0xffff || local->isV4() != remote->isV4()) {
      napi_throw_type_error(env, nullptr, usage);
      return;
    }
    const size_t slash = path->find_last_of(u"\\/");
    const std::u16string name = slash == std::u16string::npos ? *path : path->substr(slash + 1);
    SimOwnerTables& tables = machine().owner_tables;
    tables.addProcess(*pid, name, *path);
    tables.addTcp(*local, static_cast<uint16_t>(*local_port), *remote,
                  static_cast<uint16_t>(*remote_port), *pid);
  });
}

// simSendFrame(frame): the Ethernet adapter sends the frame (a Buffer); once the driver and the
// packet callbacks are done with it, gives where it ended, one "<adapter> <end>" each time it
// left the driver. A frame the callbacks dropped never leaves: none.
napi_value send_frame(napi_env env, napi_callback_info info) {
  napi_value result = nullptr;
  guarded([&] {
    napi_value frame;
    bool is_buffer = false;
    void* data = nullptr;
    size_t length = 0;
    if (!arguments(env, info, &frame, 1, "simSendFrame(frame)")) return;
    if (napi_is_buffer(env, frame, &is_buffer) != napi_ok || !is_buffer ||
        napi_get_buffer_info(env, frame, &data, &length) != napi_ok) {
      napi_throw_type_error(env, nullptr, "simSendFrame(frame)");
      return;
    }
    sim_machine& m = machine();
    const uint64_t uplink = m.ndis.handleOf(m.network.adapters().front().luid);
    const uint64_t vpn = m.vpn ? m.ndis.handleOf(m.vpn->luid) : 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    m.ndis.injectFrame(uplink, true, std::vector<uint8_t>(bytes, bytes + length));
    m.ndis.awaitUserModeIdle();
    const std::vector<SimFrameEvent> events = m.ndis.takeFrameEvents();
    napi_value ends;
    if (napi_create_array_with_length(env, events.size(), &ends) != napi_ok) return;
    for (uint32_t i = 0; i < events.size(); ++i) {
      const SimFrameEvent& e = events[i];
      std::string text = e.adapter == uplink ? "uplink " : e.adapter == vpn ? "vpn " : "other ";
      text += e.end == SimFrameEnd::kNetwork ? "network"
              : e.end == SimFrameEnd::kStack ? "stack"
                                             : "dropped";
      napi_value item;
      if (napi_create_string_utf8(env, text.c_str(), text.size(), &item) != napi_ok ||
          napi_set_element(env, ends, i, item) != napi_ok) {
        return;
      }
    }
    result = ends;
  });
  return result;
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
      {"simAddTcpOwner", nullptr, add_tcp_owner, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"simSendFrame", nullptr, send_frame, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, std::size(properties), properties);
}

}  // namespace hl::wardhook
