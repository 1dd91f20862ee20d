// The addon's operations behind its JavaScript exports, free of Node-API so that they run the
// same in the module and in tests.
#pragma once

#include <memory>
#include <string>

#include "app/wardhook/addon_log.h"
#include "app/wardhook/controller.h"
#include "app/wardhook/owner_lookup.h"
#include "app/wardhook/packet_classifier.h"
#include "app/wardhook/shared_state.h"
#include "platform/iphelper.h"
#include "platform/owner_tables.h"

namespace hl::wardhook {

class addon {
 public:
  // With the real packet callbacks, which look owners up in `owner_tables`.
  addon(controller_ports ports, addon_log& log, address_listeners& listeners,
        OwnerModuleTables& owner_tables);
  // With the given slot callbacks instead (tests of the control plane).
  addon(controller_ports ports, addon_log& log, address_listeners& listeners,
        slot_callbacks callbacks);
  // Cancels the notification and removes every filter, without logging.
  ~addon();
  addon(const addon&) = delete;
  addon& operator=(const addon&) = delete;

  // Tears down whatever ran, runs one pass here and registers for route changes.
  void start();
  void stop();
  void set_kill_switch(bool state);
  // Logs the path as given and stores it lower-cased (ASCII letters only).
  void set_our_apps_path(const std::u16string& path);
  // The slot's last detected IPv4 (or IPv6) address as text.
  std::string address_text(int slot, bool ipv6) const;

  shared_state& state() { return state_; }
  // The packet callbacks; null when the addon was given other callbacks.
  packet_classifier* classifier() { return classifier_.get(); }
  controller& filters() { return controller_; }

 private:
  controller_ports ports_;
  addon_log& log_;
  shared_state state_;
  std::unique_ptr<owner_lookup> owners_;          // before the callbacks that use it
  std::unique_ptr<packet_classifier> classifier_;  // before the controller that runs it
  controller controller_;
  std::unique_ptr<ChangeRegistration> route_change_handle_;  // used on the JavaScript thread
};

}  // namespace hl::wardhook
