// The data plane: the verdicts of the three packet callbacks. With the kill switch on, the
// uplink lets out only DNS while a VPN is up and the TCP/UDP traffic of our own applications;
// while a VPN is up, our applications' connections that enter the tunnel adapter are rewritten
// onto the uplink and their replies rewritten back.
#pragma once

#include <cstdint>
#include <span>

#include "app/wardhook/dual_packet_filter.h"
#include "app/wardhook/owner_lookup.h"
#include "app/wardhook/packet/packet.h"
#include "app/wardhook/shared_state.h"
#include "platform/ndisapi.h"

namespace hl::wardhook {

// Parses a frame and fills in the ports of a later IPv4 or IPv6 fragment from the tracker's
// fragment tables (0 and 0 when its first fragment was not seen); remembers the ports of a first
// fragment. Without a tracker, later fragments get ports 0 and nothing is remembered.
packet_info parse_packet(std::span<uint8_t> frame, connection_tracker* tracker);

class packet_classifier {
 public:
  packet_classifier(shared_state& state, owner_lookup& owners) : state_(state), owners_(owners) {}

  // Slot 0 outgoing: routes our applications' TCP/UDP past the tunnel while a VPN is up; the
  // kill-switch verdict otherwise.
  packet_action on_default_if_outgoing(IntermediateBuffer& buffer) noexcept;
  // Slot 1 outgoing: the kill-switch verdict.
  packet_action on_non_vpn_if_outgoing(IntermediateBuffer& buffer) noexcept;
  // Slot 1 incoming: replies to routed connections go back to slot 0's stack.
  packet_action on_non_vpn_if_incoming(IntermediateBuffer& buffer) noexcept;

  // The four slot callbacks for the packet filter (slot 0 incoming has none).
  slot_callbacks callbacks();

 private:
  packet_action kill_switch_verdict(const packet_view& view, IntermediateBuffer& buffer);
  packet_action route_out(const packet_view& view, IntermediateBuffer& buffer);
  packet_action route_back(const packet_view& view, IntermediateBuffer& buffer);
  bool ours(const packet_view& view, const packet_info& info);

  shared_state& state_;
  owner_lookup& owners_;
};

}  // namespace hl::wardhook
