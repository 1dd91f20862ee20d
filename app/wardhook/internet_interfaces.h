// The default-interface tracker: which adapter carries traffic to the internet (slot 0) and which
// physical adapter would carry it without the VPN (slot 1).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "app/wardhook/addon_log.h"
#include "app/wardhook/address_text.h"
#include "platform/iphelper.h"
#include "platform/ndisapi.h"

namespace hl::wardhook {

inline constexpr int kDefaultSlot = 0;
inline constexpr int kNonVpnSlot = 1;

struct internet_interface {
  uint64_t adapter_handle = 0;  // the packet filter driver's handle; 0 until matched
  uint32_t if_type = 0;
  std::string adapter_name;     // braced GUID text
  MacAddress hw_address{};
  inet_address address;         // source toward the IPv4 probe target
  inet_address address6;        // source toward the IPv6 probe target
  MacAddress gateway_hw_address{};
};

using internet_interfaces = std::array<internet_interface, 2>;

class interface_detector {
 public:
  interface_detector(IpHelper& ip_helper, NdisApi& ndis, addon_log& log);

  // Detects both slots and logs the report when it changed. Throws std::runtime_error with the
  // failure's text; the report written so far is logged all the same.
  internet_interfaces update_internet_interfaces();

 private:
  internet_interfaces detect(std::string& report);
  void emit(const std::string& report);

  IpHelper& ip_helper_;
  NdisApi& ndis_;
  addon_log& log_;
  std::string last_interfaces_report_;  // used only under the controller's filters_mutex
};

}  // namespace hl::wardhook
