/*
 * Turns start, stop and setting changes into steps on the controller, which runs the packet
 * filters, and on state_, which the controller and the packet callbacks share. While
 * state_.started is false, route changes are ignored and passes fail. So start() raises it before
 * its pass, and stop() lowers it before waiting for the route-change handler and halting the
 * controller.
 */
#include "app/wardhook/addon.h"

#include "base/utf.h"

namespace hl::wardhook {

addon::addon(controller_ports ports, addon_log& log, address_listeners& listeners,
             OwnerModuleTables& owner_tables)
    : ports_(ports),
      log_(log),
      owners_(std::make_unique<owner_lookup>(owner_tables)),
      classifier_(std::make_unique<packet_classifier>(state_, *owners_)),
      controller_(ports, state_, log, listeners, classifier_->callbacks()) {}

addon::addon(controller_ports ports, addon_log& log, address_listeners& listeners,
             slot_callbacks callbacks)
    : ports_(ports), log_(log), controller_(ports, state_, log, listeners, std::move(callbacks)) {}

addon::~addon() {
  state_.started = false;
  route_change_handle_.reset();
}

void addon::start() {
  stop();
  log_.line("start");
  state_.started = true;
  controller_.reinit_filters();
  auto registration = ports_.ip_helper.notifyRouteChange2(
      kAfUnspec, [this](const RouteRow*, MibNotificationType) { controller_.on_route_change(); },
      false);
  // A failed registration leaves the addon without route changes until the next start.
  if (registration) route_change_handle_ = std::move(*registration);
}

void addon::stop() {
  log_.line("stop");
  state_.started = false;
  route_change_handle_.reset();  // waits for a handler that is running
  controller_.halt();
}

void addon::set_kill_switch(bool state) {
  log_.line(std::string("set kill_switch ") + (state ? "1" : "0"));
  // Only a changed value asks for a pass; while the addon is stopped, the value is just kept for
  // the next start.
  if (state_.kill_switch.exchange(state) != state) controller_.on_route_change();
}

void addon::set_our_apps_path(const std::u16string& path) {
  // Unpaired surrogates show as U+FFFD in the log; the stored path keeps them.
  log_.line("set our_apps_path " + utf16UnitsToUtf8(path));
  // A new string replaces the old pointer, so a reader that loaded the earlier one keeps it
  // intact.
  state_.our_apps_path.exchange(std::make_shared<const std::u16string>(ascii_lower(path)));
}

std::string addon::address_text(int slot, bool ipv6) const {
  const internet_interface& record = (*state_.interfaces.load())[slot];
  return format_address(ipv6 ? record.address6 : record.address);
}

}  // namespace hl::wardhook
